#!/usr/bin/env bash
# Checks an installed prefix: every part in its place, the installed bonkel
# reports the release and renders with the installed plug-in, the man pages
# describe the real options. Usage: check-prefix.sh PREFIX VERSION WORK_DIR
set -euo pipefail
prefix="$1" version="$2" work="$3"
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }

one() {  # the single file matching a pattern below the prefix
  local found
  found="$(find "$prefix" -path "$prefix/$1" | head -n 1)"
  [ -n "$found" ] || fail "nothing installed at $1"
  echo "$found"
}
plugin="$(one 'lib*/qobonkel/libQoBonkel.so')"
one 'include/QO/SoundEngine/Common/IQoSourcePlugin.h' >/dev/null
one 'include/QO/SoundEngine/Common/QoPluginRegistration.h' >/dev/null
one 'include/QoBonkel/QoSoundRenderer.h' >/dev/null
one 'include/QoBonkel/QoBonkelVersion.h' >/dev/null
one 'lib*/libqobonkel_host.a' >/dev/null
one 'lib*/cmake/QoBonkel/QoBonkelConfig.cmake' >/dev/null
one 'lib*/cmake/QoBonkel/QoBonkelConfigVersion.cmake' >/dev/null
one 'lib*/pkgconfig/qobonkel.pc' >/dev/null
one 'share/doc/QoBonkel/docs/FORMATS.md' >/dev/null
schema="$(one 'share/doc/QoBonkel/docs/scene.schema.json')"
guide="$(one 'share/doc/QoBonkel/docs/SOUND-DESIGN.md')"
examples="$(dirname "$(one 'share/doc/QoBonkel/examples/scenes/groove.json')")/.."
media="$(one 'share/QoBonkel/media/wood-1.bonk')"

# Every installed header stands on its own with the installed include folders.
for header in "$prefix"/include/QO/SoundEngine/Common/*.h "$prefix"/include/QoBonkel/*.h; do
  echo "#include \"$header\"" | c++ -std=c++17 -fsyntax-only -x c++ -I "$prefix/include" -I "$prefix/include/QoBonkel" - ||
    fail "$(basename "$header") does not compile from the prefix alone"
done

# The plug-in exports exactly its one symbol.
exported="$(nm -D --defined-only "$plugin" | awk '$2 ~ /[BDTVWR]/ {print $3}' | grep -v '^_' || true)"
[ "$exported" = "g_pQOPluginList" ] || fail "the installed plug-in exports: $exported"

bonkel="$prefix/bin/bonkel"
[ -x "$bonkel" ] || fail "no bonkel in bin/"
[ ! -e "$prefix/bin/libQoBonkel.so" ] || fail "a plug-in next to the installed bonkel would hide the lookup"
[ "$("$bonkel" --version)" = "bonkel $version" ] || fail "bonkel --version says $("$bonkel" --version)"
# With no --plugin, the installed bonkel must find the installed plug-in.
"$bonkel" render "$media" -o "$work/hit.wav" >"$work/render.log" 2>&1 || { cat "$work/render.log"; fail "installed bonkel cannot render"; }
grep -q "1 hit" "$work/render.log" || fail "installed bonkel rendered: $(cat "$work/render.log")"
# And the demo, from the installed demo files.
(cd "$work" && "$bonkel" demo -q -o demo.wav >demo.log 2>&1) || { cat "$work/demo.log"; fail "installed bonkel demo fails"; }
[ -s "$work/demo.wav" ] || fail "installed bonkel demo wrote nothing"
[ "$("$bonkel" info --json "$media" | grep -c "\"version\": \"$version\"")" -ge 1 ] || fail "info --json has no version"

# The shipped examples run from the prefix, from any folder, without
# --media: their relative names fall back to the installed demo files.
for scene in "$examples"/scenes/*.json; do
  (cd "$work" && "$bonkel" scene "$scene" --strict -q -o "scene-$(basename "$scene" .json).wav" >scene.log 2>&1) ||
    { cat "$work/scene.log"; fail "the installed $(basename "$scene") does not play"; }
  # Its "$schema" names the installed schema.
  ref="$(sed -n 's/.*"\$schema": *"\([^"]*\)".*/\1/p' "$scene")"
  [ "$(realpath "$(dirname "$scene")/$ref")" = "$(realpath "$schema")" ] || fail "$(basename "$scene"): \$schema $ref"
done
(cd "$work" && "$bonkel" render --sound "$examples/sounds/wood-kit.json" --strict -q -o kit.wav >kit.log 2>&1) ||
  { cat "$work/kit.log"; fail "the installed wood-kit.json does not play"; }
# A missing relative name says where names are looked for and names --media.
printf '{"events": [{"time": 0, "sound": {"files": ["nowhere.bonk"]}}]}' >"$work/missing.json"
! "$bonkel" scene "$work/missing.json" -o "$work/missing.wav" 2>"$work/missing.log" || fail "a missing file played"
grep -q -- "--media" "$work/missing.log" || fail "the missing-file message names no --media: $(cat "$work/missing.log")"
# The guide's figures lie where the installed guide points.
for figure in $(sed -n 's/.*](\([^)]*\.png\)).*/\1/p' "$guide"); do
  case "$figure" in ../*) fail "the installed guide points outside the prefix: $figure" ;; esac
  if [ -d "$(dirname "$guide")/sound-design" ]; then
    [ -f "$(dirname "$guide")/$figure" ] || fail "the installed guide's figure $figure is missing"
  fi
done

# Man pages: bonkel and each subcommand its --help lists (but help itself).
# The whole help text is read first: no reader that stops early, so no
# broken pipe can cut a line off under load.
help_text="$("$bonkel" --help)" || fail "bonkel --help failed"
subcommands="$(awk '/^Subcommands:/ {on = 1; next} on && /^  [a-z]/ {print $1; next} {on = 0}' <<<"$help_text")"
for wanted in render info make demo analyze; do
  grep -qx "$wanted" <<<"$subcommands" || fail "bonkel --help lists no $wanted (it lists: $(echo $subcommands))"
done
pages="bonkel"
for sub in $subcommands; do [ "$sub" = help ] || pages="$pages bonkel-$sub"; done
for page in $pages; do
  file="$(one "share/man/man1/$page.1")"
  grep -q '^\.TH' "$file" || fail "$page.1 is no man page"
  grep -q "$version" "$file" || fail "$page.1 does not name release $version"
done
grep -q 'strike\\-point' "$(one share/man/man1/bonkel-render.1)" || fail "bonkel-render.1 lacks --strike-point"
for page in bonkel bonkel-render bonkel-analyze bonkel-scene; do
  grep -q '^\.SH EXAMPLES' "$(one "share/man/man1/$page.1")" || fail "$page.1 has no EXAMPLES"
done
grep -q 'json' "$(one share/man/man1/bonkel-info.1)" || fail "bonkel-info.1 lacks --json"
echo "prefix $prefix: complete"
