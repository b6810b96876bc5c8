#!/usr/bin/env python3
"""Makes the inputs of the harnesses fuzz_machine and fuzz_machine9x in
machine/ and machine9x/ from the machine descriptions of machines/: byte 0
picks the reader, the rest is the file.

  machine/    0 + machines/default/system.reg and services.reg (registry
              text), 1 + devices.pci (PCI functions), 2 + card.cfg of
              default and default-6ch (the card)
  machine9x/  0 + machines/win9x/system.reg (REGEDIT4), 1 + environment.txt,
              2 + devnodes.txt
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
MACHINES = os.path.join(HERE, '..', '..', '..', 'machines')


def main():
    sets = {
        'machine': [(0, 'default', 'system.reg'), (0, 'default', 'services.reg'), (1, 'default', 'devices.pci'),
                    (2, 'default', 'card.cfg'), (2, 'default-6ch', 'card.cfg')],
        'machine9x': [(0, 'win9x', 'system.reg'), (1, 'win9x', 'environment.txt'), (2, 'win9x', 'devnodes.txt')],
    }
    for folder, files in sets.items():
        out = os.path.join(HERE, folder)
        os.makedirs(out, exist_ok=True)
        for reader, machine, name in files:
            data = open(os.path.join(MACHINES, machine, name), 'rb').read()
            open(os.path.join(out, '%s-%s' % (machine, name)), 'wb').write(bytes([reader]) + data)


if __name__ == '__main__':
    main()
