"""The application over the library face: the command line (``tbrelax.app.cli``,
one module per subcommand) and the batch on Dask (``tbrelax.app.batch``), with
what they share below them: the exit statuses and the one mapping of errors to
them (``status``), the relaxation loop (``relaxation``), files written whole
(``files``) and the lines for the console (``console``).

Nothing here is imported by the library face, and the batch's worker task
imports nothing of the command line (tools/check_python_layers.py checks both).
"""
