# shellcheck shell=bash
# Sourced by the demo's tests.
# processes_of DIR: "pid program" of every live process whose program lies
# under DIR or whose environment holds DIR (zombies, which are over, left out).
processes_of() {
  local dir=$1 proc stat state exe
  for proc in /proc/[0-9]*; do
    read -r stat 2>/dev/null <"$proc/stat" || continue
    state=${stat##*) }
    state=${state%% *}
    [ "$state" = Z ] || [ "$state" = X ] && continue
    exe=$(readlink "$proc/exe" 2>/dev/null) || exe=
    if [[ $exe == "$dir"/* ]] || { tr '\0' '\n' <"$proc/environ" | grep -qF -- "$dir"; } 2>/dev/null; then
      echo "${proc#/proc/} ${exe:-?}"
    fi
  done
}
