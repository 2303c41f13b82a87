// Z-Wave JS's own ESPHome transport (what its driver opens for esphome://HOST:PORT/?key=KEY) on
// a device's Z-Wave proxy: opens it, writes one frame, prints what comes back as hex, closes.
// Prints "open failed MESSAGE" where the transport refuses the device.
// usage: zwave-esphome-transport.cjs URL FRAME_HEX
"use strict";

const { serial } = require("@zwave-js/serial/bindings/node");

const [url, frameHex] = process.argv.slice(2);
const timeout = setTimeout(() => { console.log("timed out"); process.exit(3); }, 15000);

(async () => {
    let stream;
    try {
        const factory = await serial.createFactoryByPath(url);
        stream = await factory();
    } catch (error) {
        console.log("open failed", error.message);
        clearTimeout(timeout);
        return;
    }
    console.log("open");
    const chunks = [];
    const readable = new ReadableStream(stream.source);
    const writable = new WritableStream(stream.sink);
    const writer = writable.getWriter();
    await writer.write(Buffer.from(frameHex, "hex"));
    const iterator = readable.getReader();
    const { value } = await iterator.read();
    chunks.push(Buffer.from(value));
    console.log("frame", Buffer.concat(chunks).toString("hex"));
    await writer.close();
    clearTimeout(timeout);
    process.exit(0);
})();
