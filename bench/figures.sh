# shellcheck shell=bash
# Sourced by the scripts that run several benchmarks and print their figures,
# one "name value" line each.
#
#   run NAME COMMAND...  runs COMMAND and prints its lines prefixed with NAME_,
#                        with NAME_loadavg_before (figures taken while the
#                        machine was busy with something else mean little),
#                        NAME_wall_s, and NAME_failed 1 when it did not finish
#                        (the caller goes on with the next one)
#   medians              reads "name value" lines (several of a name: one per
#                        round) and prints each name once with the median of
#                        its values, in the order the names first came (plain
#                        decimals, as the drivers print them: never an exponent)

run() {
  local name=$1 t0=$EPOCHREALTIME
  shift
  echo "${name}_loadavg_before $(cut -d' ' -f1 /proc/loadavg)"
  "$@" | sed "s/^/${name}_/" || echo "${name}_failed 1"
  awk -v a="$t0" -v b="$EPOCHREALTIME" -v n="$name" 'BEGIN{printf "%s_wall_s %.1f\n", n, b - a}'
}

medians() {
  awk 'NF == 2 {
      if (!($1 in count)) order[++names] = $1
      k = ++count[$1]
      # Insertion into the name'\''s sorted values: a handful of rounds each.
      for (i = k; i > 1 && value[$1, i - 1] > $2 + 0; i--) value[$1, i] = value[$1, i - 1]
      value[$1, i] = $2 + 0
    }
    END {
      for (j = 1; j <= names; j++) {
        n = order[j]; k = count[n]
        m = k % 2 ? value[n, (k + 1) / 2] : (value[n, k / 2] + value[n, k / 2 + 1]) / 2
        format = m == int(m) ? "%s %.0f\n" : m >= 1000 ? "%s %.1f\n" : "%s %.6f\n"
        printf format, n, m
      }
    }'
}
