// A Z-Wave JS driver on tcp://HOST:PORT, as Z-Wave JS UI runs one, that tells what it sees as
// one JSON object a line: the driver ready, every node ready, a value read on request ("read"
// on standard input, tried again until the connection is back), or that it never got ready.
// usage: zwave-driver.cjs URL CACHE_DIR READY_TIMEOUT_MS
"use strict";

const { Driver, InterviewStage } = require("zwave-js");
const { CommandClasses } = require("@zwave-js/core");
const readline = require("node:readline");

const [url, cacheDir, readyTimeout] = process.argv.slice(2);
if (!url || !cacheDir || !(Number(readyTimeout) > 0)) {
    console.error("usage: zwave-driver.cjs URL CACHE_DIR READY_TIMEOUT_MS");
    process.exit(2);
}

const started = Date.now();
const say = (event, fields = {}) =>
    process.stdout.write(JSON.stringify({ event, ms: Date.now() - started, ...fields }) + "\n");

const driver = new Driver(url, {
    storage: { cacheDir },
    logConfig: { enabled: false },
});
driver.on("error", (error) => say("error", { message: error.message }));

const notReady = setTimeout(async () => {
    say("not ready");
    await driver.destroy().catch(() => {});
    process.exit(3);
}, Number(readyTimeout));

driver.once("driver ready", () => say("driver ready"));
driver.once("all nodes ready", () => {
    clearTimeout(notReady);
    const nodes = [...driver.controller.nodes.values()].map((node) => ({
        id: node.id,
        ready: node.ready,
        interview: InterviewStage[node.interviewStage],
    }));
    say("all nodes ready", { nodes });
});

// The switch of node 2, read from the node itself rather than from the driver's cache.
async function readSwitch() {
    const node = driver.controller.nodes.get(2);
    const valueId = { commandClass: CommandClasses["Binary Switch"], property: "currentValue" };
    for (let attempt = 1; attempt <= 30; ++attempt) {
        try {
            const value = await node.pollValue(valueId);
            say("value read", { node: 2, value, attempt });
            return;
        } catch (error) {
            say("read failed", { attempt, message: error.message });
            await new Promise((resolve) => setTimeout(resolve, 500));
        }
    }
    say("value not read");
}

readline.createInterface({ input: process.stdin }).on("line", (line) => {
    if (line.trim() === "read") void readSwitch();
});

const stop = async () => {
    await driver.destroy().catch(() => {});
    process.exit(0);
};
process.on("SIGTERM", stop);
process.on("SIGINT", stop);

driver.start().catch((error) => say("error", { message: error.message }));
