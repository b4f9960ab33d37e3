#!/bin/sh
# The etcd suites' cluster: `start CLUSTER DIR` starts 3 members with
# varnel-cluster (each stops by itself within its lifetime), `stop CLUSTER
# DIR` stops them. Without etcd it starts nothing, and the suites that need
# the cluster skip.
set -u
action=$1 cluster=$2 folder=$3
case $action in
  start)
    rm -rf "$folder"
    if ! command -v etcd >/dev/null; then
      echo "etcd is not installed (Debian package etcd-server): the etcd suites will be skipped"
      exit 0
    fi
    exec "$cluster" start "$folder" --members 3 --lifetime 420 ;;
  stop)
    [ -e "$folder/endpoints" ] && "$cluster" stop "$folder"
    rm -rf "$folder"
    exit 0 ;;
esac
echo "usage: cluster_fixture.sh start|stop CLUSTER DIR" >&2
exit 2
