# A stand-in for openvpn in the supervisor's tests: run as
#   fake-openvpn.py SCENARIO <openvpn's arguments...>
# it plays the steps of SCENARIO, one a line, against the management socket
# named after --management, and writes every command it receives to
# SCENARIO.received, one a line.
#   stdin PATH       copy standard input to PATH until it ends
#   connect          connect to the management socket
#   send TEXT        write TEXT and a line feed to the management socket
#   expect PREFIX    read commands until one begins with PREFIX
#   log TEXT         print TEXT on standard output
#   file PATH UID TEXT  write TEXT to PATH (mode 0600) and give it to user UID
#   fifo PATH        make a named pipe at PATH
#   link PATH TARGET make a symbolic link at PATH to TARGET
#   sleep SECONDS    wait
#   wait             wait until a signal ends the process
#   exit STATUS      end with STATUS
import os
import socket
import sys
import time


def main():
    scenario = sys.argv[1]
    arguments = sys.argv[2:]
    management = arguments[arguments.index("--management") + 1]
    received = open(scenario + ".received", "w", buffering=1)
    connection = None
    pending = b""

    def read_line():
        nonlocal pending
        while b"\n" not in pending:
            chunk = connection.recv(65536)
            if not chunk:
                raise SystemExit(3)
            pending += chunk
        line, pending = pending.split(b"\n", 1)
        text = line.decode("utf-8", "replace")
        received.write(text + "\n")
        return text

    for step in open(scenario).read().splitlines():
        verb, _, rest = step.partition(" ")
        if verb == "stdin":
            with open(rest, "wb") as out:
                out.write(sys.stdin.buffer.read())
        elif verb == "connect":
            connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            connection.connect(management)
        elif verb == "send":
            connection.sendall(rest.encode() + b"\n")
        elif verb == "expect":
            while not read_line().startswith(rest):
                pass
        elif verb == "file":
            path, uid, text = rest.split(" ", 2)
            with open(path, "w") as out:
                out.write(text + "\n")
            os.chmod(path, 0o600)
            os.chown(path, int(uid), -1)
        elif verb == "fifo":
            os.mkfifo(rest, 0o600)
        elif verb == "link":
            path, target = rest.split(" ", 1)
            os.symlink(target, path)
        elif verb == "log":
            print(rest, flush=True)
        elif verb == "sleep":
            time.sleep(float(rest))
        elif verb == "wait":
            while True:
                time.sleep(60)
        elif verb == "exit":
            sys.exit(int(rest))


main()
