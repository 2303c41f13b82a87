// esphome-client (the npm package) against a device on 127.0.0.1: PORT, KEY (base64, or "-" for
// none), SCENARIO. Prints one line per thing it learns; exits 0 once the scenario ran.
//   serial     device info, line settings, modem lines, data written and echoed, a flush
//   wrong-key  connects under KEY turned into another key: prints the error the client raises
import path from "node:path";
import { pathToFileURL } from "node:url";

const modules = process.env.NODE_PATH;
const { EspHomeClient, SerialProxyLineStateFlags, SerialProxyParity } =
    await import(pathToFileURL(path.join(modules, "esphome-client/dist/index.js")).href);

const [port, key, scenario] = process.argv.slice(2);
const quiet = () => {};
const logger = { debug: quiet, info: quiet, warn: (m) => console.log("warn", m), error: (m) => console.log("error", m) };
let psk = key === "-" ? null : key;
if (scenario === "wrong-key")
    psk = Buffer.from(Buffer.from(key, "base64").map((b) => b ^ 0x55)).toString("base64");

const client = new EspHomeClient({ host: "127.0.0.1", port: Number(port), psk, logger,
                                   keepAlive: false, reconnect: false });
const timeout = setTimeout(() => { console.log("timed out"); process.exit(3); }, 15000);
try {
    await client.connect();
} catch (error) {
    console.log("connect failed", error.name, error.message);
    clearTimeout(timeout);
    process.exit(0);
}
const info = client.deviceInfo();
console.log("info", JSON.stringify({ name: info.name, friendlyName: info.friendlyName, mac: info.macAddress,
                                     encryption: info.apiEncryptionSupported ?? false,
                                     manufacturer: info.manufacturer, model: info.model,
                                     serial: info.serialProxies ?? [],
                                     zwaveFlags: info.zwaveProxyFeatureFlags ?? 0,
                                     zwaveHomeId: info.zwaveHomeId ?? 0 }));
client.serial.configure(0, { baudrate: 57600, dataSize: 7, parity: SerialProxyParity.EVEN, stopBits: 2,
                             flowControl: true });
client.serial.setModemPins(0, SerialProxyLineStateFlags.DTR);
console.log("pins", await client.serial.getModemPins(0));
const controller = new AbortController();
const received = (async () => {
    let text = "";
    for await (const chunk of client.serial.data(0, { signal: controller.signal })) {
        text += chunk.data.toString("latin1");
        if (text.length >= 12)
            break;
    }
    return text;
})();
// The subscription goes out as the iterator starts; the write follows it on the same connection.
await new Promise((resolve) => setTimeout(resolve, 100));
client.serial.write(0, Buffer.from("hello\0world\xff", "latin1"));
console.log("echo", Buffer.from(await received, "latin1").toString("hex"));
const flushed = await client.serial.flush(0);
console.log("flush", flushed.status);
await client.disconnectAsync();
console.log("done");
clearTimeout(timeout);
