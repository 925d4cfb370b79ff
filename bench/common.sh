# Shared start of the shell benchmarks: sourced, not run. Sets root, bin, data and cores from
# the script's arguments ([path/to/velmora] [data dir]), builds the command-line front end with
# the default flags into build-bench when no binary is given, and checks for GNU time, which
# the peak-memory figures come from.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${1:-$root/build-bench/velmora}"
data="${2:-$root/../shared/data}"
cores="$(nproc)"

if [[ ! -x "$bin" ]]; then
  cmake -S "$root" -B "$root/build-bench" >/dev/null
  cmake --build "$root/build-bench" -j"$cores" --target velmora >/dev/null
  bin="$root/build-bench/velmora"
fi
if [[ ! -x /usr/bin/time ]]; then
  echo "GNU time (/usr/bin/time) is needed for the memory figures" >&2
  exit 1
fi
