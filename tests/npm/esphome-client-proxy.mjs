// esphome-client (the npm package) at a Quaylink host's API: PORT, KEY (base64, or "-" for none),
// SCENARIO, then the scenario's arguments. Prints one line per thing it learns; exits 0 once the
// scenario ran.
//   info                 the device info
//   relay DIR N          line 9600 8O2, RTS and DTR up, subscribe ("subscribed" once answered),
//                        write DIR/to-line.bin, receive N bytes into DIR/received.bin, flush,
//                        unsubscribe, then count what still comes for a while
//   second [hold]        subscribe to instance 0 and print the answer, then leave (hold: stay
//                        subscribed until killed)
//   write-flush N        subscribe, write N bytes, flush: "flush STATUS TEXT"
//   configure            ask for 9600 8N1 with RTS/CTS and for RTS, then leave
// Each answer to a subscription or unsubscription prints as "answer TYPE STATUS TEXT".
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const modules = process.env.NODE_PATH;
const { EspHomeClient, SerialProxyLineStateFlags, SerialProxyParity } =
    await import(pathToFileURL(path.join(modules, "esphome-client/dist/index.js")).href);

const [port, key, scenario, ...rest] = process.argv.slice(2);
const quiet = () => {};
const logger = { debug: quiet, info: quiet, warn: (m) => console.log("warn", m), error: (m) => console.log("error", m) };
const client = new EspHomeClient({ host: "127.0.0.1", port: Number(port), psk: key === "-" ? null : key,
                                   logger, keepAlive: false, reconnect: false });
const timeout = setTimeout(() => { console.log("timed out"); process.exit(3); }, 40000);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The client keeps only flush answers; the others are printed here on their way.
const answers = [];
const accept = client.serial.acceptRequestResponse.bind(client.serial);
client.serial.acceptRequestResponse = (payload) => {
    const fields = client.serial.decode(payload);
    const type = fields[2]?.[0] ?? 0;
    if (type !== 2) {
        const text = fields[4]?.[0] ? fields[4][0].toString("utf8") : "";
        const line = `answer ${type} ${fields[3]?.[0] ?? 0} ${text}`.trimEnd();
        answers.push(line);
        console.log(line);
    }
    accept(payload);
};
const answered = async (count) => {
    for (let i = 0; i < 500 && answers.length < count; ++i)
        await sleep(10);
};

try {
    await client.connect();
} catch (error) {
    console.log("connect failed", error.name, error.message);
    clearTimeout(timeout);
    process.exit(0);
}
const info = client.deviceInfo();
console.log("info", JSON.stringify({ serial: info.serialProxies ?? [], encryption: info.apiEncryptionSupported ?? false,
                                     zwaveFlags: info.zwaveProxyFeatureFlags ?? 0 }));

if (scenario === "relay") {
    const [dir, wanted] = [rest[0], Number(rest[1])];
    client.serial.configure(0, { baudrate: 9600, dataSize: 8, parity: SerialProxyParity.ODD, stopBits: 2,
                                 flowControl: false });
    client.serial.setModemPins(0, SerialProxyLineStateFlags.RTS | SerialProxyLineStateFlags.DTR);
    console.log("pins", await client.serial.getModemPins(0));
    const controller = new AbortController();
    const chunks = [];
    let size = 0;
    let after = 0;
    let done;
    const all = new Promise((resolve) => { done = resolve; });
    const reading = (async () => {
        try {
            for await (const chunk of client.serial.data(0, { signal: controller.signal, backpressure: "dropNewest",
                                                              highWaterMark: 1000000 })) {
                if (size >= wanted) {
                    after += chunk.data.length;
                    continue;
                }
                chunks.push(chunk.data);
                size += chunk.data.length;
                if (size >= wanted)
                    done();
            }
        } catch {
            // aborted: the unsubscription
        }
    })();
    await answered(1);
    console.log("subscribed");
    const toLine = fs.readFileSync(path.join(dir, "to-line.bin"));
    for (let at = 0; at < toLine.length; at += 4096)
        client.serial.write(0, toLine.subarray(at, at + 4096));
    await all;
    fs.writeFileSync(path.join(dir, "received.bin"), Buffer.concat(chunks));
    console.log("received", size);
    console.log("flush", (await client.serial.flush(0, { timeoutMs: 10000 })).status);
    controller.abort();
    await reading;
    await answered(2);
    // The test writes to the line now; none of it may come.
    console.log("unsubscribed");
    await sleep(800);
    console.log("after", after);
} else if (scenario === "write-flush") {
    const controller = new AbortController();
    const reading = (async () => {
        try {
            for await (const chunk of client.serial.data(0, { signal: controller.signal })) void chunk;
        } catch {
            // aborted
        }
    })();
    await answered(1);
    // A message carries at most 64 KiB: the bytes go in pieces.
    for (let left = Number(rest[0]); left > 0; left -= 4096)
        client.serial.write(0, Buffer.alloc(Math.min(left, 4096), 0x55));
    const flushed = await client.serial.flush(0, { timeoutMs: 10000 });
    console.log(`flush ${flushed.status} ${flushed.errorMessage ?? ""}`.trimEnd());
    controller.abort();
    await reading;
} else if (scenario === "configure") {
    client.serial.configure(0, { baudrate: 9600, dataSize: 8, parity: SerialProxyParity.NONE, stopBits: 1,
                                 flowControl: true });
    client.serial.setModemPins(0, SerialProxyLineStateFlags.RTS);
    console.log("pins", await client.serial.getModemPins(0));
} else if (scenario === "second") {
    const controller = new AbortController();
    const reading = (async () => {
        try {
            for await (const chunk of client.serial.data(0, { signal: controller.signal }))
                console.log("data", chunk.data.length);
        } catch {
            // aborted
        }
    })();
    await answered(1);
    if (rest[0] === "hold")
        await sleep(35000);
    controller.abort();
    await reading;
}
await client.disconnectAsync();
console.log("done");
clearTimeout(timeout);
