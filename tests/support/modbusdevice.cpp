/* A Modbus RTU device made with libmodbus: serves unit UNIT on the terminal at PATH with 100
 * coils, discrete inputs, holding and input registers, each filled with its own pattern. Prints
 * "ready" once it listens. */
#include <cerrno>
#include <modbus.h>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: modbusdevice PATH UNIT\n");
        return 2;
    }
    modbus_t *ctx = modbus_new_rtu(argv[1], 115200, 'N', 8, 1);
    if (!ctx || modbus_set_slave(ctx, atoi(argv[2])) != 0 || modbus_connect(ctx) != 0) {
        fprintf(stderr, "modbusdevice: %s\n", modbus_strerror(errno));
        return 1;
    }
    modbus_mapping_t *map = modbus_mapping_new(100, 100, 100, 100);
    for (int i = 0; i < 100; ++i) {
        map->tab_bits[i] = i % 3 == 0;
        map->tab_input_bits[i] = i % 2;
        map->tab_registers[i] = (uint16_t)(1000 + i * 7);
        map->tab_input_registers[i] = (uint16_t)(60000 - i * 11);
    }
    printf("ready\n");
    fflush(stdout);
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    for (;;) {
        const int size = modbus_receive(ctx, query);
        if (size > 0)
            modbus_reply(ctx, query, size, map);
        else if (size < 0 && (errno == EIO || errno == EBADF || errno == ECONNRESET))
            break; /* the line is gone */
    }
    modbus_mapping_free(map);
    modbus_free(ctx);
    return 0;
}
