#!/usr/bin/env bash
# Checks that the C++ sources are formatted as .clang-format says; names each file that is not,
# with the command that formats it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
format=${CLANG_FORMAT:-clang-format}
status=0
while IFS= read -r -d '' file; do
  if ! "$format" --style=file --dry-run -Werror "$file" >/dev/null 2>&1; then
    echo "not formatted: $file (fix: $format -i $file)" >&2
    status=1
  fi
done < <(find src tests bench \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
[ $status -eq 0 ] && echo "every C++ source is formatted"
exit $status
