// What Z-Wave JS UI offers as network controllers: Driver.enumerateSerialPorts without the local
// ports, which browses _zwave._tcp by mDNS. Prints {"ports":[{"type":..,"path":"tcp://HOST:PORT"}]}.
"use strict";

const { Driver } = require("zwave-js");

Driver.enumerateSerialPorts({ local: false })
    .then((ports) => {
        process.stdout.write(JSON.stringify({ ports }) + "\n");
        process.exit(0);
    })
    .catch((error) => {
        console.error(`enumerateSerialPorts: ${error.message}`);
        process.exit(1);
    });
