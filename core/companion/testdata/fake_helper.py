#!/usr/bin/python3
# A stand-in for the CloudKit helper: records the environment it was given
# beside itself, then waits to be stopped.
import json
import os
import time

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "env-%d.json" % os.getpid()), "w") as f:
    json.dump(dict(os.environ), f)
time.sleep(600)
