/* A Modbus client made with libmodbus, over TCP or straight over RTU:
 *   modbusclient tcp HOST PORT UNIT OP...
 *   modbusclient rtu PATH UNIT OP...
 * Each OP is done in turn and printed as "OP = RESULT": the values read, "ok" for a write,
 * "exception N" for an exception answer, "error TEXT" for anything else. OPs:
 *   rc|ri|rh|rr:ADDRESS:COUNT        read coils, discrete inputs, holding, input registers
 *   wc|wh:ADDRESS:VALUE              write one coil or holding register
 *   wcs|whs:ADDRESS:VALUE,VALUE...   write several
 *   raw:HEX                          send this PDU, print the answer's PDU in hex */
#include <cerrno>
#include <modbus.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Parses comma-separated numbers in any base strtol accepts and stops at the end of text or after
// max values; "1,0x10,7" gives 1, 16 and 7 and returns 3.
static int Values(const char *text, int *values, int max) {
    int count = 0;
    for (char *end = nullptr; *text && count < max; text = *end ? end + 1 : end)
        values[count++] = (int)strtol(text, &end, 0);
    return count;
}

static void Report(const char *op, int rc) {
    if (rc >= 0)
        return;
    // libmodbus reports an exception answer as MODBUS_ENOBASE plus the exception code, so codes 1
    // to 0x0B print as "exception N", and any other failure prints libmodbus's own text.
    if (errno > MODBUS_ENOBASE && errno <= MODBUS_ENOBASE + 0x0B)
        printf("%s = exception %d\n", op, errno - MODBUS_ENOBASE);
    else
        printf("%s = error %s\n", op, modbus_strerror(errno));
}

static void Do(modbus_t *ctx, const char *op) {
    char kind[8] = "";
    int address = 0, count = 0, values[256];
    char rest[1024] = "";
    // An op is a lowercase kind of up to seven letters, a colon, and a rest without spaces; an op
    // missing either part is refused.
    if (sscanf(op, "%7[a-z]:%1023s", kind, rest) < 2) {
        printf("%s = error bad op\n", op);
        return;
    }
    if (!strcmp(kind, "raw")) {
        uint8_t request[260], answer[MODBUS_MAX_ADU_LENGTH];
        // Byte 0 of a raw request is the unit address; libmodbus adds the transport's header and
        // check around it.
        request[0] = (uint8_t)modbus_get_slave(ctx);
        int size = 1;
        // Each pair of hex digits makes one byte, a lone last digit is dropped, and the request
        // stops at 254 bytes including the unit byte.
        for (const char *hex = rest; hex[0] && hex[1] && size < 254; hex += 2) {
            unsigned byte;
            sscanf(hex, "%2x", &byte);
            request[size++] = (uint8_t)byte;
        }
        int rc = modbus_send_raw_request(ctx, request, size);
        if (rc >= 0)
            rc = modbus_receive_confirmation(ctx, answer);
        Report(op, rc);
        if (rc < 0)
            return;
        // Only RTU has a 1-byte header and a 2-byte CRC after the PDU; both are left out, so only
        // the answer's PDU is printed.
        const int header = modbus_get_header_length(ctx);
        const int tail = rc - (header == 1 ? 2 : 0);
        printf("%s =", op);
        for (int i = header; i < tail; ++i)
            printf(" %02x", answer[i]);
        printf("\n");
        return;
    }
    // Read ops take ADDRESS:COUNT here; write ops keep only ADDRESS from this and read their
    // values from after the first colon, which replaces count.
    sscanf(rest, "%d:%d", &address, &count);
    const char *colon = strchr(rest, ':');
    const char *list = colon ? colon + 1 : "";
    uint8_t bits[2000];
    uint16_t registers[125];
    int rc;
    if (!strcmp(kind, "rc") || !strcmp(kind, "ri")) {
        rc = kind[1] == 'c' ? modbus_read_bits(ctx, address, count, bits)
                            : modbus_read_input_bits(ctx, address, count, bits);
        Report(op, rc);
        if (rc >= 0) {
            printf("%s =", op);
            for (int i = 0; i < rc; ++i)
                printf(" %d", bits[i]);
            printf("\n");
        }
        return;
    }
    if (!strcmp(kind, "rh") || !strcmp(kind, "rr")) {
        rc = kind[1] == 'h' ? modbus_read_registers(ctx, address, count, registers)
                            : modbus_read_input_registers(ctx, address, count, registers);
        Report(op, rc);
        if (rc >= 0) {
            printf("%s =", op);
            for (int i = 0; i < rc; ++i)
                printf(" %d", registers[i]);
            printf("\n");
        }
        return;
    }
    // For wc and wh only the first value is used: "wh:5:300" writes 300 to register 5.
    count = Values(list, values, 256);
    if (!strcmp(kind, "wc"))
        rc = modbus_write_bit(ctx, address, values[0]);
    else if (!strcmp(kind, "wh"))
        rc = modbus_write_register(ctx, address, values[0]);
    else if (!strcmp(kind, "wcs")) {
        for (int i = 0; i < count; ++i)
            bits[i] = (uint8_t)values[i];
        rc = modbus_write_bits(ctx, address, count, bits);
    } else if (!strcmp(kind, "whs")) {
        for (int i = 0; i < count && i < 125; ++i)
            registers[i] = (uint16_t)values[i];
        rc = modbus_write_registers(ctx, address, count, registers);
    } else {
        printf("%s = error bad op\n", op);
        return;
    }
    Report(op, rc);
    if (rc >= 0)
        printf("%s = ok\n", op);
}

int main(int argc, char **argv) {
    // The tcp form needs HOST, PORT and UNIT, the rtu form PATH and UNIT; the ops may be left out.
    const int tcp = argc >= 5 && !strcmp(argv[1], "tcp");
    if (!tcp && !(argc >= 4 && !strcmp(argv[1], "rtu"))) {
        fprintf(stderr, "usage: modbusclient tcp HOST PORT UNIT OP... | rtu PATH UNIT OP...\n");
        return 2;
    }
    modbus_t *ctx = tcp ? modbus_new_tcp(argv[2], atoi(argv[3]))
                        : modbus_new_rtu(argv[2], 115200, 'N', 8, 1);
    // UNIT sits right before the first op: argv[4] for tcp, argv[3] for rtu.
    const int first = tcp ? 5 : 4;
    if (!ctx || modbus_set_slave(ctx, atoi(argv[first - 1])) != 0 || modbus_connect(ctx) != 0) {
        fprintf(stderr, "modbusclient: %s\n", modbus_strerror(errno));
        return 1;
    }
    // Each answer is awaited up to five seconds before the op prints a timeout error.
    modbus_set_response_timeout(ctx, 5, 0);
    for (int i = first; i < argc; ++i)
        Do(ctx, argv[i]);
    fflush(stdout);
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}
