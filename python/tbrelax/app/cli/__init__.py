"""The command line, ``python3 -m tbrelax SUBCOMMAND``: main (the parser and
the exit status), one module per subcommand (relax, energy, freq, batch),
and what they share (options: the option groups; inputs, outputs: the
molecule files read and written)."""
