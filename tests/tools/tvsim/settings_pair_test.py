#!/usr/bin/env python3
"""The bank manager's settings file and its backup on a machine's state,
one of them gone beside the other: the machine's banks come from the one
left, never from the machine as built, whose files list no bank. A listing
lists the bank loaded and leaves the state as it was, the file still
missing; the next play writes both whole again.
usage: settings_pair_test.py RUN32 TVSIM DATA"""
import os
import sys

from fresh import fresh_folder
from state_test import Tvsim, banks_listed, ok, song, tree


def main(run32, program, data, scratch):
    t = Tvsim(run32, program, os.environ["TVSIM_STATE"])
    sine = [["0", "0", "Sine"]]
    ok(t("bank", "load", os.path.join(data, "sine.sf2")))
    system = os.path.join(t.state, "default", "disk", "WINNT", "system32")
    mid, out = song(os.path.join(scratch, "a4.mid")), os.path.join(scratch, "a4.wav")
    for gone in ("settings.wtm", "settingsbkup.wtm"):
        os.remove(os.path.join(system, gone))
        before = tree(t.state)
        assert banks_listed(ok(t("bank", "list"))) == sine, gone
        assert tree(t.state) == before, (gone, "the listing changed the state")
        assert "on the card's synthesizer" in ok(t("play-midi", mid, out)), gone
        files = []
        for name in ("settings.wtm", "settingsbkup.wtm"):
            with open(os.path.join(system, name), "rb") as f:
                files.append(f.read())
        assert files[0] == files[1], gone
        assert banks_listed(ok(t("bank", "list"))) == sine, gone
    print("ok")


if __name__ == "__main__":
    with fresh_folder("tvsim_settings_pair") as folder:
        main(*sys.argv[1:4], folder)
