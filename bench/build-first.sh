# Sourced by the benchmark's scripts (with top and BUILD_DIR set): the packages, then the build,
# said before it starts (a first build takes minutes, one with little to do a minute or two under
# load) and when it ends. bench/run.sh builds once for all its parts.
if [ "${BENCH_BUILT:-}" = "$BUILD_DIR" ]; then
  echo "built by bench/run.sh as it started"
else
  "$top/tools/install-deps.sh" >/dev/null
  echo "building into $BUILD_DIR (tools/build.sh) before the figures ..."
  build_started=$SECONDS
  "$top/tools/build.sh" >/dev/null
  echo "built in $((SECONDS - build_started)) s"
fi
