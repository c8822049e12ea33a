#!/usr/bin/python3
"""Checks docs/scene.schema.json against the scenes it describes.

Usage: SceneSchemaCheck.py SCHEMA SCENE...

Every scene given must validate; so must a scene written from the format's
table; and scenes with the mistakes the program refuses (an event without a
time, an unknown key, a pan beyond 1, a buffer size off the grid) must not,
so the schema cannot pass by accepting everything.
"""
import json
import sys

import jsonschema


def main():
    schema = json.load(open(sys.argv[1]))
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    failures = 0
    for path in sys.argv[2:]:
        errors = list(validator.iter_errors(json.load(open(path))))
        for e in errors:
            print(f"{path}: {'/'.join(str(p) for p in e.path)}: {e.message}")
        failures += len(errors)
    good = {"channels": 2, "sounds": {"k": {"files": ["a.bonk"], "exciterSelect": 0, "exciterMask": "0x3"}},
            "events": [{"time": 0.5, "sound": "k", "gain": -3, "pan": 0.2, "seed": 4, "weight": 1.4},
                       {"time": 1, "sound": {"files": ["b.bonk"], "loopCount": 2}}]}
    if not validator.is_valid(good):
        print("a scene written from the format's table does not validate")
        failures += 1
    event = {"time": 0, "sound": "k"}
    bad = {
        "an event without a time": {"events": [{"sound": "k"}]},
        "an unknown event key": {"events": [dict(event, volume=1)]},
        "an unknown sound key": {"sounds": {"k": {"wieght": 1}}, "events": []},
        "a pan beyond 1": {"events": [dict(event, pan=1.5)]},
        "a buffer size off the grid": {"events": [dict(event, bufferFrames=510)]},
        "three channels": {"channels": 3, "events": []},
        "no events": {"sounds": {}},
    }
    for what, scene in bad.items():
        if validator.is_valid(scene):
            print(f"the schema accepts {what}")
            failures += 1
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
