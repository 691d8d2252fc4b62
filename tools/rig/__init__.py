"""The simulated devices and the program helpers that the workstation, the soak run and the tests share.

    agent          the built programs: where they are, a free port, one started program (Agent), waiting,
                   and what a running process holds (memory, threads, descriptors)
    web            the HTTP client side: a request to a program, its body as bytes or text, its reader list
    pcsc           a private PC/SC daemon with two virtual readers and virtual cards in them
    reader_states  what that daemon sees (run inside its namespace as a script)
    scanner        a scanner's serial line (a pseudo-terminal), barcodes, the scanner simulator
    cards          sample card holders, one per kind of card
    fixtures       pytest fixtures over these, for a conftest.py to offer its tests

Put the folder above this one (tools/) on sys.path and import `rig.<module>`.
"""
