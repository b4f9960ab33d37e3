#!/bin/sh
# Runs COMMAND with VARNEL_ETCD_ENDPOINTS set to the suites' cluster in DIR,
# in a fresh folder under DIR.work that goes after a pass; exits 77
# (skipped) when no cluster runs. A gtest program's listing of its tests
# needs none and runs as it is.
#   with_cluster.sh DIR COMMAND ARGS...
set -u
folder=$1
shift
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;
esac
if [ ! -s "$folder/endpoints" ]; then
  echo "skipped: no etcd cluster (etcd-server is missing, or varnel-cluster did not start one)"
  exit 77
fi
VARNEL_ETCD_ENDPOINTS=$(cat "$folder/endpoints")
export VARNEL_ETCD_ENDPOINTS
mkdir -p "$folder.work" && work=$(mktemp -d "$folder.work/run.XXXXXX") || exit 1
cd "$work" && "$@"
status=$?
[ "$status" = 0 ] && rm -rf "$work"
exit "$status"
