"""The batch: many molecules relaxed as tasks on Dask distributed (tbrelax.batch
is its public face). What a worker runs is ``task``, which imports only the
library face and the relaxation loop; the client reads the inputs
(``inputs``), keeps the table (``table``), makes a local cluster
(``cluster``) and gathers the results (``runner``)."""
