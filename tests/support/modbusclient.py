"""A Modbus TCP client made with pymodbus, speaking the same ops and printing the same lines as
modbusclient.c: python3 modbusclient.py HOST PORT UNIT OP..."""
import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.pdu import ExceptionResponse

host, port, unit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
client = ModbusTcpClient(host, port=port, timeout=5, retries=0)
if not client.connect():
    sys.exit("modbusclient.py: cannot connect")


def do(op):
    kind, address, rest = (op.split(":", 2) + [""])[:3]
    address = int(address)
    values = [int(v, 0) for v in rest.split(",") if v]
    calls = {
        "rc": lambda: client.read_coils(address, values[0], slave=unit),
        "ri": lambda: client.read_discrete_inputs(address, values[0], slave=unit),
        "rh": lambda: client.read_holding_registers(address, values[0], slave=unit),
        "rr": lambda: client.read_input_registers(address, values[0], slave=unit),
        "wc": lambda: client.write_coil(address, bool(values[0]), slave=unit),
        "wh": lambda: client.write_register(address, values[0], slave=unit),
        "wcs": lambda: client.write_coils(address, [bool(v) for v in values], slave=unit),
        "whs": lambda: client.write_registers(address, values, slave=unit),
    }
    try:
        result = calls[kind]()
    except Exception as error:  # pylint: disable=broad-except
        return f"error {error}"
    if isinstance(result, ExceptionResponse):
        return f"exception {result.exception_code}"
    if result.isError():
        return f"error {result}"
    if kind in ("rc", "ri"):
        return " ".join(str(int(b)) for b in result.bits[: values[0]])
    if kind in ("rh", "rr"):
        return " ".join(str(r) for r in result.registers)
    return "ok"


for op in sys.argv[4:]:
    print(f"{op} = {do(op)}", flush=True)
client.close()
