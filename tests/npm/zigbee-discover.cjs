// How zigbee2mqtt resolves the adapter path mdns://zigbee-coordinator: zigbee-herdsman's own
// discovery, which takes the first _zigbee-coordinator._tcp responder. Prints
// {"adapter":..,"path":"tcp://ADDRESS:PORT"} or {"error":..}.
"use strict";

const path = require("node:path");
// The discovery module is no entry point of the package, so it is reached by its file.
const discovery = require(path.join(path.dirname(require.resolve("zigbee-herdsman/package.json")),
                                    "dist/adapter/adapterDiscovery.js"));

discovery.discoverAdapter(undefined, "mdns://zigbee-coordinator")
    .then((found) => {
        process.stdout.write(JSON.stringify(found) + "\n");
        process.exit(0);
    })
    .catch((error) => {
        process.stdout.write(JSON.stringify({ error: error.message }) + "\n");
        process.exit(1);
    });
