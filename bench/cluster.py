"""The records of one request on a dask.distributed LocalCluster with the worker entries, against the sequential
run.

For breast cancer (100-tree random-forest classifier) and diabetes (100-tree random-forest regressor), as written
by bench_engine, one request explains the records in the calling process through qv_explain, keeping the
arguments the engine hands to the per-record driver (parallel.sequential). The same per-record argument tuples
then go to a LocalCluster of 2 and of 4 worker processes, one thread each, through
Client.map(lumo.ParallelWrapper(), items). The cluster's answers must equal the sequential request's answers (a
class label arrives as bytes, which equals the numpy.bytes_ of the sequential run); the script prints the times
and the speed-up.

Needs dask.distributed (the "bench" extra). Run by hand: PYTHONPATH=build-dev python bench/cluster.py [records]
"""
import os
import sys
import time

from distributed import Client, LocalCluster

# parallel sets one thread per process for numpy's and scikit-learn's native pools (the workers inherit the
# environment) and holds the sequential run that keeps each record's driver arguments
import parallel

from quarvo_xai import lumo


def import_package():
    import quarvo_xai.lumo  # noqa: F401
    return os.getpid()


def on_cluster(items, workers):
    start = time.perf_counter()
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as client:
        # every worker imports the package once before the clock of the work starts
        client.run(import_package)
        ready = time.perf_counter()
        results = client.gather(client.map(lumo.ParallelWrapper(), items))
        done = time.perf_counter()
    return results, ready - start, done - ready


def main():
    parallel.compare(on_cluster, "a LocalCluster of %s workers", int(sys.argv[1]) if len(sys.argv) > 1 else 8)


if __name__ == "__main__":
    main()
