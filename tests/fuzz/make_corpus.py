#!/usr/bin/env python3
"""Writes the seed corpora of the fuzzers: tests/fuzz/corpus/ for the record
fuzzer, tests/fuzz/corpus-order/ for the order fuzzer (see fuzz_order.cpp:
operation bytes, kind in bits 7..5, some followed by a record).

Each seed is a sequence of chunks: one control byte (see fuzz_records.cpp:
bits 4..0 an amount, bits 6..5 ticks / seconds / minutes / failing
allocation, bit 7 a FIFO reader) and one 56-byte record. The CRC-10 field
is left 0: the receive loop processes a record whatever its CRC, but for
the AIS and RDI cells of alarm surveillance, which carry a good one unless
a seed spoils it. Byte 53 of the first record turns on the alarm options.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
ORDER_CORPUS = os.path.join(HERE, "corpus-order")


def ticks(n):
    return n & 0x1F


def secs(n):
    return 0x20 | (n & 0x1F)


def mins(n):
    return 0x40 | (n & 0x1F)


def fail_alloc(nth):
    return 0x60 | ((nth - 1) & 0x1F)


READER = 0x80


def header(vpi, vci, pti):
    return struct.pack(">I", ((vpi & 0xFF) << 20) | ((vci & 0xFFFF) << 4) | ((pti & 7) << 1))


def cell(vpi, vci, pti, oam_type=0x18, indication=1, tag=0):
    body = bytes([oam_type, indication]) + struct.pack(">I", tag) + b"\xff" * 32 + b"\x6a" * 8
    return header(vpi, vci, pti) + body + b"\x00\x00" + b"\x00" * 4


def crc10(payload):
    """The CRC-10 of a 48-byte payload whose CRC field is 0 (x^10 + x^9 + x^5 + x^4 + x + 1)."""
    rem = 0
    for byte in payload + b"\x00\x00":  # shifted by x^10: the field's 10 bits and 6 more
        for bit in range(7, -1, -1):
            top = (rem >> 9) & 1
            rem = ((rem << 1) | ((byte >> bit) & 1)) & 0x3FF
            if top:
                rem ^= 0x233
    return rem


def alarm(vpi, vci, pti, rdi=False, good_crc=True, steer=0):
    """An AIS (or RDI) cell, nothing said about the defect; steer goes to byte 53."""
    rec = bytearray(header(vpi, vci, pti) + bytes([0x11 if rdi else 0x10]) + b"\x6a" * 45 + bytes(6))
    c = crc10(bytes(rec[4:50]))
    rec[50:52] = struct.pack(">H", c ^ (0 if good_crc else 1))
    rec[53] = steer
    return bytes(rec)


ALARMS = 2    # byte 53 of the first record of a record seed: -a
SEND_RDI = 4  # --send-rdi
RECOVERY = 8  # -r


def command(code, vpi=1, vci=32, b7=0, b8=0, tail=b"", oam_type=0x18, hdr_vpi=0):
    rec = bytearray(56)
    rec[0:4] = header(hdr_vpi, 0, 0)
    rec[4] = oam_type
    rec[5] = vpi
    rec[6] = vci
    rec[7] = b7
    rec[8] = b8
    rec[9] = code
    rec[10:10 + len(tail)] = tail
    return bytes(rec)


def start(vpi, vci, mode, interval_ms, vci_escape=None):
    tail = bytearray(8)
    b8 = interval_ms
    if interval_ms > 254:
        b8 = 255
        tail[0:4] = struct.pack(">I", interval_ms)
    b6 = vci
    if vci_escape is not None:
        b6 = 255
        tail[4:8] = struct.pack(">I", vci_escape)
    return command(3, vpi, b6, mode, b8, bytes(tail))


def counted(vpi, vci, cells, period_ms):
    return command(3, vpi, vci, 4, 255, struct.pack(">I", (cells << 16) | period_ms))


def stop(vpi, vci, scope, vci_escape=None):
    if vci_escape is None:
        return command(4, vpi, vci, scope)
    return command(4, vpi, 255, scope, 0, struct.pack(">I", vci_escape))


def vci16(code, vpi, vci, extra=b""):
    if vci > 254:
        return command(code, vpi, 255, 0, 0, struct.pack(">H", vci) + extra)
    return command(code, vpi, vci, 0, 0, b"\x00\x00" + extra)


def fsm(vpi, vci, values):
    return vci16(13, vpi, vci, b"".join(struct.pack(">i", v) for v in values))


def seq(*chunks):
    out = b""
    for control, rec in chunks:
        assert len(rec) == 56
        out += bytes([control]) + rec
    return out


SEEDS = {
    "registration_record": seq((0, cell(0, 0, 0, tag=0))),
    "far_end_request_ete": seq((0, cell(1, 32, 5))),
    "far_end_request_seg": seq((0, cell(1, 32, 4, tag=7))),
    "far_end_response_unsolicited": seq((0, cell(1, 32, 5, indication=0, tag=9))),
    "f4_cells": seq((0, cell(2, 4, 0)), (0, cell(2, 3, 7)), (0, cell(2, 4, 5, indication=0))),
    "bad_types": seq((0, cell(1, 32, 5, oam_type=0x80)), (0, cell(1, 32, 5, oam_type=0x01)),
                     (0, cell(1, 32, 5, oam_type=0x00)), (0, command(3, oam_type=0x80)),
                     (0, cell(1, 32, 5, oam_type=0x81))),
    "invalid_cells": seq((0, cell(1, 6, 5)), (0, cell(1, 7, 4)), (0, cell(1, 32, 0)), (0, cell(1, 5, 5))),
    "bad_codes": seq(*((0, command(code)) for code in (0, 2, 5, 9, 15, 255))),
    "status_report": seq((0, start(1, 32, 0, 100)), (0, command(14)), (READER | ticks(1), command(14)),
                         (0, command(14)), (secs(6), cell(0, 0, 0, oam_type=0)), (fail_alloc(1), command(14))),
    "start_ete_lost_responses": seq((0, start(1, 32, 0, 100)), (secs(1), cell(0, 0, 0, oam_type=0))),
    "start_ete_answered": seq((0, start(1, 32, 0, 200)), (ticks(20), cell(1, 32, 5, indication=0, tag=1)),
                              (ticks(20), cell(1, 32, 5, indication=0, tag=2)), (0, stop(1, 32, 0))),
    "start_seg_then_stop": seq((0, start(1, 33, 1, 150)), (ticks(31), cell(1, 33, 4, indication=0, tag=1)),
                               (0, stop(1, 33, 1)), (ticks(2), stop(1, 33, 1))),
    "start_both_scopes": seq((0, start(3, 40, 0, 50)), (0, start(3, 40, 1, 50)), (secs(2), stop(3, 40, 0)),
                             (0, stop(3, 40, 4))),
    "start_f4": seq((0, start(2, 4, 0, 100)), (0, start(2, 3, 1, 100)), (secs(1), stop(2, 4, 0)),
                    (0, stop(2, 3, 1))),
    "start_refused": seq((0, start(1, 32, 0, 0)), (0, start(1, 32, 7, 100)), (0, start(1, 255, 0, 100, 70000)),
                         (0, command(3, 1, 32, 0, 255, b"\x00" * 8))),
    "start_escapes": seq((0, start(1, 0, 0, 100000, vci_escape=300)), (mins(2), stop(1, 0, 0, vci_escape=300))),
    "counted_test": seq((READER, counted(1, 32, 3, 100)), (READER | ticks(10), cell(1, 32, 5, indication=0, tag=1)),
                        (READER | secs(2), cell(0, 0, 0, oam_type=0))),
    "counted_zero_cells": seq((0, command(3, 1, 32, 4, 100)), (secs(3), stop(1, 32, 4))),
    "counters_report_reset": seq((0, cell(1, 32, 5)), (READER, vci16(11, 1, 32)), (0, vci16(11, 1, 300)),
                                 (0, vci16(12, 1, 32)), (0, vci16(12, 2, 4)), (READER, vci16(11, 2, 3))),
    "counters_report_during_test": seq((0, start(1, 32, 0, 10)), (ticks(3), vci16(11, 1, 32)),
                                       (ticks(3), stop(1, 32, 0))),
    "fsm_timers": seq((0, fsm(1, 32, [-5, 0, 250, 1000, 7])), (0, fsm(1, 4, [2147483647, -2147483648, 1, 10, 21474837])),
                      (0, fsm(5, 1000, [1, 1, 1, 1, 1]))),
    "enable_oam": seq((0, command(10, 1, 32)), (0, command(10, 1, 255)), (0, command(10, 0, 4)),
                      (0, command(10, 0, 3))),
    "header_vpi_ignored": seq((0, command(12, vpi=1, vci=32, hdr_vpi=7)),),
    "allocation_failures": seq((fail_alloc(1), cell(1, 32, 5)), (fail_alloc(1), start(4, 50, 0, 100)),
                               (fail_alloc(2), start(4, 51, 0, 100)), (fail_alloc(1), vci16(12, 9, 9)),
                               (secs(1), vci16(13, 9, 9, b"\x00" * 20))),
    "many_timers": seq(*((0, start(1, 100 + i, i & 1, 20)) for i in range(30)), (secs(1), stop(1, 100, 0))),
    "short_message": seq((0, cell(1, 32, 5))) + cell(1, 32, 5)[:20],
    # A counted test's end writes its statistics to nobody (the FIFO is
    # made then); the next one, started once the first one's timers are
    # gone, finds a reader on it at its end.
    "statistics_written": seq((0, counted(1, 32, 1, 100)), (ticks(10), cell(1, 32, 5, indication=0, tag=1)),
                              (READER | ticks(2), counted(1, 32, 1, 100)),
                              (READER | ticks(10), cell(1, 32, 5, indication=0, tag=2))),
    # With -r, a test fails three times (the event), then its answer comes
    # while the first allocation fails: the recovery event reuses the
    # failure event's variables and runs.
    "recovery_event": seq((0, cell(0, 3, 0, tag=0)[:53] + bytes([RECOVERY]) + bytes(2)),
                                (0, start(1, 32, 0, 100)), (secs(1), cell(0, 0, 0, oam_type=0)),
                                (fail_alloc(1), cell(1, 32, 5, indication=0, tag=10))),
    "alarm_cells": seq((0, alarm(1, 32, 5, steer=ALARMS | SEND_RDI)), (secs(1), alarm(1, 32, 5, good_crc=False)),
                       (0, alarm(1, 32, 4, rdi=True)), (0, alarm(2, 4, 0)), (0, alarm(2, 3, 0, rdi=True)),
                       (secs(2), alarm(1, 32, 5)), (ticks(5), start(1, 32, 0, 100)),
                       (ticks(15), cell(1, 32, 5, indication=0, tag=1)), (secs(4), alarm(3, 3, 0))),
}


# Operations of the order fuzzer.
def REC(rec):
    assert len(rec) == 56
    return b"\x00" + rec


def TICKS(n):
    return bytes([0x20 | (n & 0x1F)])


STEP = b"\x40"  # outside the script a turn of the loop; inside, the wait ends
END = b"\xa0"   # inside the script it ends; outside, SIGTERM


def SLOW(after, units):  # after record `after` (1..8) is handled, units*20+10 ms pass
    return bytes([0x60 | ((units & 3) << 3) | ((after - 1) & 7)])


def SCRIPT(n):  # the next script lasts n waits; its bound (n & 3) + 1 s
    return bytes([0x80 | (n & 0x1F)])


def FAIL(nth):
    return bytes([0xC0 | ((nth - 1) & 0x1F)])


def SECS(n):
    return bytes([0xE0 | (n & 0x1F)])


def BURST(units):  # inside the script: units * 1024 copies of the record queued last
    return bytes([0x60 | ((units - 1) & 0x1F)])


def OPTIONS(send_rdi=False):  # first: -a, and --send-rdi
    return bytes([0x40 | (3 if send_rdi else 1)])


def REC_CRC(rec):  # the record with its CRC-10 filled in
    assert len(rec) == 56
    return b"\x01" + rec


def ALARM(vpi, vci=32, rdi=False, f4=False, segment=False, bad_crc=False):
    """A generated AIS/RDI cell: VPI 0..7, a channel's VCI 32..63 or the path's F4 flow."""
    assert 0 <= vpi <= 7 and (f4 or 32 <= vci <= 63)
    n = 0x10 | (1 if rdi else 0) | (2 if f4 else 0) | (4 if segment else 0) | (8 if bad_crc else 0)
    return bytes([n, (vpi << 5) | ((vci - 32) & 31)])


def turns(n, ticks=5):
    return (TICKS(ticks) + STEP) * n


def response(vpi, vci, tag, pti=5):
    return cell(vpi, vci, pti, indication=0, tag=tag)


# 1/33 (100 ms, unanswered) raises the event at its third failure, 350 ms
# in; 1/32 (300 ms) has its first cell out at 300 ms.
EVENT = REC(start(1, 32, 0, 300)) + REC(start(1, 33, 0, 100)) + STEP + STEP + turns(8)

ORDER_SEEDS = {
    "response_then_timeout_during_script": SCRIPT(12) + EVENT +
        REC(response(1, 32, 1)) + STEP + TICKS(20) + STEP + REC(cell(1, 40, 5)) + STEP + END + turns(6),
    "timeout_then_response_during_script": SCRIPT(12) + EVENT +
        TICKS(20) + STEP + REC(response(1, 32, 1)) + STEP + END + turns(6),
    "requests_behind_commands": SCRIPT(12) + EVENT +
        REC(vci16(12, 1, 40)) + REC(cell(1, 40, 5, tag=3)) + REC(cell(1, 41, 5, tag=4)) + STEP +
        REC(stop(1, 32, 0)) + REC(cell(1, 32, 5, indication=2, tag=5)) + REC(command(14)) + STEP + END + turns(4),
    "slow_record_in_a_batch": REC(start(1, 32, 0, 300)) + STEP + TICKS(29) + STEP + TICKS(19) +
        REC(cell(1, 40, 5)) + REC(response(1, 32, 1)) + REC(cell(1, 41, 5)) + SLOW(1, 0) + STEP + STEP + turns(4),
    "event_inside_a_batch": SCRIPT(6) + REC(start(1, 33, 0, 100)) + STEP + turns(6) + TICKS(4) +
        REC(cell(1, 40, 5)) + REC(vci16(12, 1, 41)) + REC(cell(1, 41, 5)) + REC(cell(1, 42, 5)) + SLOW(1, 1) +
        STEP + REC(cell(1, 41, 5, tag=9)) + STEP + STEP + END + turns(4),
    "script_past_its_bound": SCRIPT(31) + EVENT + SECS(3) + STEP + SECS(2) + STEP + SECS(2) + STEP + turns(4),
    "script_ends_by_itself": SCRIPT(2) + EVENT + REC(cell(1, 40, 5)) + STEP + turns(4),
    "termination_during_script": SCRIPT(20) + EVENT + REC(cell(1, 40, 5)) + STEP,
    "termination": REC(start(1, 32, 0, 100)) + turns(3) + END,
    # More cells than the deferred sequence holds while the script runs,
    # then commands, which are kept: the line names the cells dropped.
    "deferred_sequence_at_its_limit": SCRIPT(12) + EVENT + REC(response(1, 40, 1)) + BURST(17) +
        REC(stop(1, 33, 0)) + REC(vci16(11, 1, 40)) + STEP + END + turns(4),
    # The daemon was stopped: the answer of 1/32 and an AIS cell wait on the
    # socket while 2 s pass; the expiries taken late go behind them.
    "expiries_taken_late": OPTIONS() + REC(start(1, 32, 0, 300)) + STEP + TICKS(30) + STEP +
        REC(response(1, 32, 1)) + ALARM(1, 40) + SECS(2) + STEP + turns(4),
    # The same without the memory to grow: cells are dropped first.
    "deferred_sequence_without_memory": SCRIPT(12) + EVENT + FAIL(1) + REC(response(1, 40, 1)) + BURST(1) +
        REC(stop(1, 33, 0)) + STEP + END + turns(4),
    "allocation_failures": SCRIPT(8) + FAIL(1) + EVENT + FAIL(2) + REC(cell(1, 50, 5)) + STEP + END + turns(4),
    # AIS held by its cells once a second, a bad cell between, then 3 s
    # without one; RDI and the F4 flows alike.
    "alarm_cleared_by_time": OPTIONS() + ALARM(1) + STEP + SECS(1) + ALARM(1) + ALARM(1, bad_crc=True) + STEP +
        ALARM(2, f4=True, segment=True) + ALARM(1, 33, rdi=True) + STEP + SECS(1) + ALARM(1) + STEP +
        SECS(4) + STEP + turns(2),
    # The test of 1/32 has its first cell out at 300 ms; the response ends
    # both scopes' AIS of the channel.
    "alarm_cleared_by_response": OPTIONS() + REC(start(1, 32, 0, 300)) + STEP + ALARM(1) + ALARM(1, segment=True) +
        STEP + TICKS(30) + STEP + REC(response(1, 32, 1)) + STEP + turns(2),
    # The AIS event's script runs while a far-end request, a command, an
    # RDI cell and the loopback test's expiries arrive; the RDI event waits
    # for it.
    "alarm_event_during_records": OPTIONS() + SCRIPT(12) + REC(start(1, 33, 0, 100)) + STEP + ALARM(1, 40) + STEP +
        REC(cell(1, 40, 5)) + ALARM(1, 41, rdi=True) + STEP + TICKS(20) + STEP + REC(vci16(12, 1, 42)) +
        SECS(4) + STEP + END + turns(6),
    # RDI back on the channel and the path once a second, the first at
    # once, also while the event script of another connection's AIS runs.
    "alarm_rdi_sent": OPTIONS(send_rdi=True) + ALARM(1) + ALARM(2, f4=True) + STEP + SECS(1) + STEP +
        ALARM(1) + SCRIPT(6) + ALARM(3, 35, segment=True) + STEP + SECS(1) + STEP + TICKS(50) + STEP + END +
        SECS(5) + STEP + turns(2),
    # The first cell of a batch raises the AIS event, whose script has ended
    # at the first look; the rest of the batch, deferred behind it with
    # batches and still on the socket one at a time, is handled at the same
    # times either way, and the slow record is counted among them.
    "alarm_event_first_in_a_batch": OPTIONS(send_rdi=True) + ALARM(1) + ALARM(2, f4=True) + ALARM(1) +
        ALARM(2, f4=True) + SLOW(2, 0) + STEP + turns(2),
    # The same with a loopback test whose next cell falls due once the
    # second record is handled: it goes out before the third record's RDI
    # cell, as when that record still waits on the socket.
    "alarm_event_ended_at_once_then_a_cell_due": OPTIONS(send_rdi=True) + REC(start(1, 33, 0, 100)) + STEP +
        TICKS(9) + ALARM(1, 40) + ALARM(1, 41) + ALARM(1, 42) + ALARM(1, 43) + SLOW(2, 0) + STEP + turns(2),
    # A segment test's response ends the channel's segment AIS, not the
    # path's; the path's RDI cells, due while an event script runs past
    # them (it is ended by its bound), go out late once and then a period on.
    "alarm_segment_response_and_late_rdi": OPTIONS(send_rdi=True) + REC(start(1, 33, 1, 300)) + STEP +
        ALARM(1, 33, segment=True) + ALARM(2, f4=True, segment=True) + STEP + TICKS(30) + STEP +
        REC(response(1, 33, 1, pti=4)) + STEP + SCRIPT(20) + ALARM(3, 40) + STEP + TICKS(25) + SECS(2) + STEP +
        SECS(1) + STEP + turns(2),
    # Commands still queued when the script ends are taken behind what it
    # deferred, 32 a turn: with batches all of a take is received before
    # its first is taken, one at a time the rest waits on the socket; the
    # slow record is counted alike, and the expiry of 1/33 it lets fall due
    # takes the same place among the commands either way.
    "slow_record_behind_deferred": SCRIPT(12) + REC(start(1, 32, 0, 300)) + REC(start(1, 33, 0, 100)) + STEP +
        SLOW(1, 0) + turns(8) + TICKS(9) + REC(command(99)) + BURST(1) + END + turns(6),
    # No memory for the first connection's alarm state (the VP and VC records
    # take the first two allocations); the next cell of it tries again.
    "alarm_no_memory": OPTIONS() + FAIL(3) + ALARM(1) + STEP + ALARM(1) + STEP + SECS(4) + STEP,
}


def main():
    for directory, seeds in ((CORPUS, SEEDS), (ORDER_CORPUS, ORDER_SEEDS)):
        os.makedirs(directory, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(directory, name), "wb") as f:
                f.write(data)
        print(f"{len(seeds)} seeds in {directory}", file=sys.stderr)


if __name__ == "__main__":
    main()
