#!/usr/bin/python3
"""The s3 adapter of the real executable against an S3 server that we did not write, named by
AWS_ENDPOINT_URL with keys in PEER_ACCESS_KEY and PEER_SECRET_KEY (scripts/aws-peers starts one:
Debian's radosgw). The bucket is filled with botocore, an independent client; every object must
arrive whole and the bucket end empty. Not part of every CI run."""

import gzip
import os
import signal
import sys
import time

import harness
import standin

from botocore.session import Session

ENDPOINT = os.environ["AWS_ENDPOINT_URL"]
AKID, SECRET = os.environ["PEER_ACCESS_KEY"], os.environ["PEER_SECRET_KEY"]
BUCKET = "peer-drain"


def main():
    s3 = Session().create_client("s3", region_name="us-east-1", endpoint_url=ENDPOINT,
                                 aws_access_key_id=AKID, aws_secret_access_key=SECRET)
    s3.create_bucket(Bucket=BUCKET)
    objects = {
        "plain.txt": b"hello\n",
        "with blank/and plus+sign.log": b"blank and plus\n",
        "n\u00e4me/\u65e5\u672c.json": b'{"k":"v"}\n',
        "a/../escape.txt": b"dot segments stay\n",
        "empty.txt": b"",
        "logs/x.json.gz": gzip.compress(b"line one\n"),
        "big.bin": os.urandom(12 << 20),
    }
    for k, v in objects.items():
        s3.put_object(Bucket=BUCKET, Key=k, Body=v)
    with standin.Standin() as s:
        params = harness.client_params(**{"client_options.dest_url": s.dest_url})
        params += [f"bucket_name={BUCKET}", f"access_key={AKID}", f"secret_key={SECRET}",
                   "parallel_fetch=3"]
        env = harness.adapter_env(s)
        env["AWS_ENDPOINT_URL"] = ENDPOINT
        run = harness.Run(["s3", *params], env)
        left = lambda: s3.list_objects_v2(Bucket=BUCKET).get("KeyCount", 0)
        ok = s.wait_for(lambda: left() == 0 or run.proc.poll() is not None, 120)
        harness.interrupt(run.proc)
        code = run.wait(90)
        out = run.output()
        got = [(bytes(r["p"]), True) if "p" in r else (bytes(r.get("o", b"")), False)
               for r in s.snapshot()]
    problems = []
    if not ok or left():
        problems.append(f"objects left in the bucket: {left()}")
    if code != 0:
        problems.append(f"exit code {code}")
    if SECRET in out:
        problems.append("the secret key was printed")
    for k, v in objects.items():
        if (v, k.endswith(".gz")) not in got:
            problems.append(f"{k!r} did not arrive whole")
    if problems:
        print(out[-4000:])
        print("\n".join(problems))
        return 1
    print(f"peer S3: {len(objects)} objects arrived whole and were deleted")
    if "compatibility fallback" in out:
        print("peer S3: the store refused conditional deletions; plain ones were used")
    return 0


if __name__ == "__main__":
    sys.exit(main())
