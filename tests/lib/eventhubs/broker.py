#!/usr/bin/python3
"""An event hub on loopback, for the tests: an AMQP 1.0 broker built on Proton's Python binding
that speaks TLS with a certificate for "localhost" only, allows SASL ANONYMOUS, checks every
token put on "$cbs" against the hub's key, answers "$management" reads of the hub and its
partitions, and serves "<hub>/ConsumerGroups/$Default/Partitions/<id>" from the offset that the
receiver's selector names ("@latest" or an offset), within the receiver's credit.

Usage: broker.py CERTFILE KEYFILE PORT HUB KEYNAME KEY PARTITIONS
with the server's certificate and its key as PEM files, and the shared access key's name and
value. It prints one JSON line per happening to standard output ("listening", "connection",
"token", "attach", "sent", "management", and "done" with a count after each command) and
takes one JSON command per line on standard input:
  {"op": "send", "partition": "0", "bodies": ["a", "b"]}    enqueue events
  {"op": "detach", "partition": "0"}                          detach its receivers, forced
  {"op": "rewind", "partition": "0", "body": "b"}             an event of sequence 1, offset 1007
  {"op": "bare", "partition": "0", "body": "b"}               an event without annotations
  {"op": "report", "partition": "0", "sequence": 3}          report this last sequence number
  {"op": "refuse", "text": "..."}                             refuse later tokens with this text
  {"op": "accept"}                                            accept tokens again
  {"op": "drop"}                                              close every connection
"""

import base64
import hashlib
import hmac
import json
import os
import queue
import re
import sys
import threading
import time
import urllib.parse

from proton import UNDESCRIBED, Array, Condition, Data, Described, Message, SSLDomain, symbol
from proton import timestamp
from proton import int32, ulong
from proton.handlers import MessagingHandler
from proton.reactor import Container

PARTITION_PATH = re.compile(r"^(.+)/ConsumerGroups/\$Default/Partitions/(.+)$")
SELECTOR = re.compile(r"^amqp\.annotation\.x-opt-offset > '(.*)'$")


def say(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


class Partition:
    def __init__(self, pid):
        self.id = pid
        self.events = []  # (sequence, offset, body, enqueued ms)
        self.reported = None

    def append(self, body):
        seq = self.events[-1][0] + 1 if self.events else 0
        # Offsets are not sequence numbers, so a client that mixes them up is caught.
        self.events.append((seq, 1000 + seq * 7, body, int(time.time() * 1000)))


class Broker(MessagingHandler):
    def __init__(self, cert, certkey, port, hub, keyname, key, partitions):
        super().__init__(prefetch=16, auto_accept=True, auto_settle=True)
        self.cert, self.certkey, self.port, self.hub = cert, certkey, port, hub
        self.keyname, self.key = keyname, key
        self.partitions = {str(i): Partition(str(i)) for i in range(partitions)}
        for p in self.partitions.values():
            for i in range(3):
                p.append(f"old-{p.id}-{i}".encode())
        self.commands = queue.Queue()
        self.replies = {}    # reply-to address -> sender link
        self.consumers = []  # [link, partition, next index]
        self.refusal = None
        self.connections = 0
        self.done = 0
        self.conns = []
        self.tokens = 0

    def on_start(self, event):
        domain = SSLDomain(SSLDomain.MODE_SERVER)
        domain.set_credentials(self.cert, self.certkey, None)
        domain.set_peer_authentication(SSLDomain.ANONYMOUS_PEER)
        event.container.allowed_mechs = "ANONYMOUS"
        self.acceptor = event.container.listen(f"amqps://127.0.0.1:{self.port}",
                                               ssl_domain=domain)
        self.container = event.container
        event.container.schedule(0.02, self)
        say(ev="listening", port=self.port)

    def on_timer_task(self, event):
        while True:
            try:
                cmd = self.commands.get_nowait()
            except queue.Empty:
                break
            self.command(cmd)
            self.done += 1
            say(ev="done", n=self.done)
        self.container.schedule(0.02, self)

    def command(self, cmd):
        op = cmd["op"]
        if op == "send":
            p = self.partitions[cmd["partition"]]
            for body in cmd["bodies"]:
                p.append(body.encode())
            self.pump()
        elif op == "bare":
            # An event as a peer that is no event hub would send it: no annotations at all.
            for c in self.consumers:
                if c[1].id == cmd["partition"]:
                    c[0].send(Message(body=cmd["body"].encode(), inferred=True))
        elif op == "rewind":
            p = self.partitions[cmd["partition"]]
            p.events.append((1, 1007, cmd["body"].encode(), int(time.time() * 1000)))
            self.pump()
        elif op == "detach":
            for c in list(self.consumers):
                if c[1].id == cmd["partition"]:
                    c[0].condition = Condition("amqp:link:detach-forced", "the partition moved")
                    c[0].close()
                    self.consumers.remove(c)
        elif op == "report":
            self.partitions[cmd["partition"]].reported = cmd["sequence"]
        elif op == "refuse":
            self.refusal = cmd["text"]
        elif op == "accept":
            self.refusal = None
        elif op == "drop":
            for conn in self.conns:
                conn.close()
            self.conns = []

    def on_connection_opened(self, event):
        self.connections += 1
        self.conns.append(event.connection)
        say(ev="connection", n=self.connections)

    def on_link_opening(self, event):
        link = event.link
        if link.is_sender:
            address = link.remote_source.address
            link.source.address = address
            m = PARTITION_PATH.match(address or "")
            if address in ("$cbs", "$management"):
                self.replies[link.remote_target.address] = link
            elif m and m.group(1) == self.hub and m.group(2) in self.partitions:
                p = self.partitions[m.group(2)]
                expr = ""
                data = link.remote_source.filter
                data.rewind()
                filters = data.get_object() if data.next() else {}
                for v in filters.values():
                    expr = v.value if isinstance(v, Described) else str(v)
                start = SELECTOR.match(expr).group(1) if SELECTOR.match(expr) else "@latest"
                if start == "@latest":
                    index = len(p.events)
                else:
                    index = next((i for i, e in enumerate(p.events) if e[1] > int(start)),
                                 len(p.events))
                self.consumers.append([link, p, index])
                say(ev="attach", partition=p.id, start=start)
            else:
                link.source.address = None
                link.open()
                link.close(Condition("amqp:not-found", f"no entity {address}"))
                return
        else:
            link.target.address = link.remote_target.address
        link.open()

    def on_link_closing(self, event):
        self.consumers = [c for c in self.consumers if c[0] != event.link]

    def on_link_flow(self, event):
        self.pump()

    def on_sendable(self, event):
        self.pump()

    def pump(self):
        for c in self.consumers:
            link, p = c[0], c[1]
            while link.credit > 0 and c[2] < len(p.events):
                seq, offset, body, ms = p.events[c[2]]
                msg = Message(body=body, inferred=True)
                msg.annotations = {symbol("x-opt-offset"): str(offset),
                                   symbol("x-opt-sequence-number"): seq,
                                   symbol("x-opt-enqueued-time"): timestamp(ms)}
                link.send(msg)
                c[2] += 1
                say(ev="sent", partition=p.id, seq=seq)

    def reply(self, request, status, description, body=None):
        link = self.replies.get(request.reply_to)
        if link is None:
            return
        msg = Message(body=body, correlation_id=request.id,
                      properties={"status-code": int32(status),
                                  "status-description": description})
        link.send(msg)

    def valid_token(self, token):
        fields = dict(kv.split("=", 1) for kv in token.split(" ", 1)[-1].split("&") if "=" in kv)
        try:
            sr, se = fields["sr"], fields["se"]
            sig = urllib.parse.unquote(fields["sig"])
        except KeyError:
            return False
        want = base64.b64encode(hmac.new(self.key.encode(), f"{sr}\n{se}".encode(),
                                         hashlib.sha256).digest()).decode()
        return (hmac.compare_digest(want, sig) and fields.get("skn") == self.keyname
                and int(se) > time.time())

    def on_message(self, event):
        msg = event.message
        target = event.link.remote_target.address
        props = msg.properties or {}
        if target == "$cbs":
            self.tokens += 1
            ok = self.refusal is None and self.valid_token(str(msg.body))
            say(ev="token", n=self.tokens, accepted=ok, audience=props.get("name"))
            if ok:
                self.reply(msg, 202, "Accepted")
            else:
                self.reply(msg, 401, self.refusal or "InvalidSignature: the token does not verify")
        elif target == "$management":
            kind = props.get("type")
            if not self.valid_token(str(props.get("security_token", ""))):
                self.reply(msg, 401, "Unauthorized")
                return
            say(ev="management", type=kind, partition=props.get("partition"))
            if kind == "com.microsoft:eventhub":
                ids = Array(UNDESCRIBED, Data.STRING, *sorted(self.partitions))
                self.reply(msg, 200, "OK", {"name": self.hub, "partition_ids": ids,
                                            "partition_count": int32(len(self.partitions))})
            elif kind == "com.microsoft:partition" and props.get("partition") in self.partitions:
                p = self.partitions[props["partition"]]
                seq, offset, _, ms = p.events[-1]
                if p.reported is not None:
                    seq = p.reported
                self.reply(msg, 200, "OK", {
                    "name": self.hub, "partition": p.id, "begin_sequence_number": 0,
                    "last_enqueued_sequence_number": seq,
                    "last_enqueued_offset": str(offset),
                    "last_enqueued_time_utc": timestamp(ms)})
            else:
                self.reply(msg, 404, "not found")


def main():
    cert, certkey, port, hub, keyname, key, partitions = sys.argv[1:8]
    broker = Broker(cert, certkey, int(port), hub, keyname, key, int(partitions))

    def read_commands():
        for line in sys.stdin:
            if line.strip():
                broker.commands.put(json.loads(line))
        os._exit(0)  # the test has gone: so does the broker

    threading.Thread(target=read_commands, daemon=True).start()
    Container(broker).run()


if __name__ == "__main__":
    main()
