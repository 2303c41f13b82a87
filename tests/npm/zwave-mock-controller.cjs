// A Z-Wave controller with three nodes, as Z-Wave JS simulates it, serving its serial side on
// 127.0.0.1:PORT (argument; 0 lets the system choose, and "Server listening on" names it). It
// stays off the network: the mDNS announcement the mock server
// would make on every interface is replaced by one that announces nothing.
"use strict";

const ciao = require("@homebridge/ciao");
ciao.getResponder = () => ({
    createService: () => ({
        advertise: async () => { throw new Error("mDNS left out on purpose"); },
        end: async () => {},
        destroy: async () => {},
    }),
    shutdown: async () => {},
});

const { MockServer } = require("zwave-js/Testing");
const { CommandClasses } = require("@zwave-js/core");

const port = Number(process.argv[2]);
if (!Number.isInteger(port) || port < 0 || port > 65535) {
    console.error("usage: zwave-mock-controller.cjs PORT");
    process.exit(2);
}

const node = (id, ...commandClasses) => ({ id, capabilities: { commandClasses } });
const server = new MockServer({
    interface: "127.0.0.1",
    port,
    config: {
        nodes: [
            node(2, CommandClasses["Binary Switch"]),
            node(3, CommandClasses["Multilevel Switch"]),
            node(4, CommandClasses["Binary Switch"], CommandClasses["Multilevel Sensor"]),
        ],
    },
});

// The mock takes each piece written to it for one whole frame, as the host's writes arrive when
// nothing lies between them. A stick's firmware reads a byte stream instead, and through a pty
// the host's ACK and its next frame come as one piece: cut the stream into frames as a stick
// does (a one-byte ACK, NAK or CAN; SOF, length, that many bytes; anything else skipped).
const SOF = 0x01, headers = new Set([0x06, 0x15, 0x18]);
function frameStream(serial) {
    const write = serial.writeAsync.bind(serial);
    let pending = Buffer.alloc(0);
    serial.writeAsync = async (chunk) => {
        pending = Buffer.concat([pending, chunk]);
        while (pending.length > 0) {
            let size = 1;
            if (pending[0] === SOF) {
                if (pending.length < 2 || pending.length < pending[1] + 2) return;
                size = pending[1] + 2;
            } else if (!headers.has(pending[0])) {
                console.error(`skipped 0x${pending[0].toString(16)} between frames`);
                pending = pending.subarray(1);
                continue;
            }
            const frame = pending.subarray(0, size);
            pending = pending.subarray(size);
            await write(frame);
        }
    };
}

server.start().then(() => frameStream(server.serialport)).catch((error) => {
    console.error(`mock controller: ${error.message}`);
    process.exit(1);
});
const stop = async () => {
    await server.stop();
    process.exit(0);
};
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
