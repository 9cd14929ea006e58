#!/usr/bin/env bash
# Installs the Debian packages of the given groups (build, run, test) that are missing.
# Quick when everything is already installed: one dpkg-query, no apt-get at all.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
groups=" $* "
wanted=()
while read -r group package _; do
  [[ -z "${group}" || "${group}" == \#* ]] && continue
  [[ "${groups}" == *" ${group} "* ]] && wanted+=("${package}")
done < "${here}/debian-packages.txt"

missing=()
for package in "${wanted[@]}"; do
  status="$(dpkg-query -W -f='${Status}' "${package}" 2>/dev/null || true)"
  [[ "${status}" == "install ok installed" ]] || missing+=("${package}")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing missing Debian packages: ${missing[*]}"
sudo_cmd=()
[[ "$(id -u)" -ne 0 ]] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -o DPkg::Lock::Timeout=600
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
