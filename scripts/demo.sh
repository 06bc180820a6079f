#!/usr/bin/env bash
# The main job end to end on data the project makes itself: a freehand
# recording of a phantom is imported, compounded into a volume and shown,
# and the volume is compared with the phantom.
#   scripts/demo.sh BUILD_DIR OUTPUT_DIR   (`make demo` builds first, then runs this)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
OUT=${2:-demo-output}
TALVOREN="$BUILD/bin/talvoren"
PHANTOM="$BUILD/bin/talvoren-phantom"
for program in "$TALVOREN" "$PHANTOM"; do
	if [[ ! -x "$program" ]]; then
		echo "demo: $program is missing; run 'make demo' to build it." >&2
		exit 1
	fi
done

rm -rf "$OUT"
mkdir -p "$OUT"
declare -A seconds
stage() {
	local name=$1 title=$2
	shift 2
	echo "== $title"
	local start end
	start=$(date +%s.%N)
	"$@"
	end=$(date +%s.%N)
	seconds[$name]=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
}
# The first value of a key in `talvoren info` output (its JSON has one key per line).
field() {
	grep -m1 "\"$1\":" | sed -e 's/^[^:]*: *//' -e 's/,$//' -e 's/[][]//g' -e 's/, */ x /g'
}

stage generate "Making a freehand recording of the phantom (fixed seed)" \
	"$PHANTOM" generate "$OUT"
stage import "Importing the recording (US.FreehandUSFileIo, calibration and fan from import.xml)" \
	"$TALVOREN" run US.FreehandUSFileIo --config "$OUT/import.xml" --set location="$OUT/recording.mha" -o "$OUT/sweep.tvf"
stage compound "Compounding the sweep into a volume on the GPU (US.GlSweepCompounding)" \
	"$TALVOREN" run US.GlSweepCompounding "$OUT/sweep.tvf" -o "$OUT/volume.mha" -o "$OUT/volume.tvf"
stage pictures "Drawing the pictures (talvoren view)" \
	bash -c "'$TALVOREN' view '$OUT/sweep.tvf' -o '$OUT/frame.png' && '$TALVOREN' view '$OUT/volume.mha' -o '$OUT/volume.png'"
# The phantom's tissues simulated along the recorded sweep (hybrid ray
# tracing on OpenCL), its first frame beside the recorded one: the tissues'
# own attenuation, the depth gain making up 1 dB/(MHz cm), and a stronger
# compression, as the README's simulation section runs it.
stage simulate "Simulating the recorded sweep from the phantom's tissues (US.UltrasoundSimulationHybrid)" \
	bash -c "'$TALVOREN' run US.UltrasoundSimulationHybrid '$OUT/tissues.tvf' '$OUT/sweep.tvf' --set attenuationCoefficient=1 --set TGCScaleFactor=0.1151 --set TGCAlpha=1 --set scaleExponent2=0.3 -o '$OUT/simulated.tvf' && '$TALVOREN' view '$OUT/simulated.tvf' -o '$OUT/simulated.png'"
# The focus frame rendered on the GPU from the phantom's CT (Hounsfield
# units, air above the skin) as users simulate from a CT
# (US.UltrasoundSimulation), beside the recorded one.
stage simulateCt "Simulating the focus frame from the phantom's CT on the GPU (US.UltrasoundSimulation)" \
	"$TALVOREN" run US.UltrasoundSimulation "$OUT/ct.mha" "$OUT/sweep.tvf" -o "$OUT/simulated-ct.png"
# The desktop application as a user would see it, drawn under a virtual X
# server (xvfb-run, installed by scripts/install-deps.sh).
stage gui "Pictures of the desktop application (xvfb-run -a talvoren gui --screenshot)" \
	bash -c "xvfb-run -a '$TALVOREN' gui '$OUT/volume.tvf' --screenshot '$OUT/gui-volume.png' && xvfb-run -a '$TALVOREN' gui '$OUT/sweep.tvf' --screenshot '$OUT/gui-sweep.png'"
# The sweep with the MPR views linked to its focus frame by the "Sweep Display" panel.
stage linked "The desktop application with the MPR views linked to the sweep (--data-panel \"Ultrasound;Sweep Display\")" \
	xvfb-run -a "$TALVOREN" gui "$OUT/sweep.tvf" --set SweepDisplayOptions/linkMPR=true --data-panel "Ultrasound;Sweep Display" --screenshot "$OUT/gui-linked.png"
echo "== Comparing the volume with the phantom"
start=$(date +%s.%N)
comparison=$("$PHANTOM" compare "$OUT/volume.mha" --phantom "$OUT/phantom.mha" --recording "$OUT/recording.mha" --minimum 0.9) || {
	status=$?
	# Status 1 is a failed check; any other says the comparison could not be made.
	if [[ $status -eq 1 ]]; then
		echo "demo: the compounded volume does not match the phantom well enough." >&2
	else
		echo "demo: the compounded volume could not be compared with the phantom (talvoren-phantom compare ended with status $status)." >&2
	fi
	exit 1
}
seconds[compare]=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')

sweep=$("$TALVOREN" info "$OUT/sweep.tvf")
volume=$("$TALVOREN" info "$OUT/volume.mha")
cat <<SUMMARY

== Summary
recording    $(field frames <<<"$sweep") frames of $(field size <<<"$sweep" | sed 's/ x 1$//') pixels at $(field spacing <<<"$sweep" | sed 's/ x 1$//' | sed 's/ x .*//') mm, convex fan ($OUT/recording.mha)
volume       $(field size <<<"$volume") voxels at $(field spacing <<<"$volume" | sed 's/ x .*//') mm ($OUT/volume.mha, $OUT/volume.tvf)
${comparison}
time         generate ${seconds[generate]} s, import ${seconds[import]} s, compound ${seconds[compound]} s, pictures ${seconds[pictures]} s, simulate ${seconds[simulate]} s, simulate from the CT ${seconds[simulateCt]} s, gui ${seconds[gui]} s, linked ${seconds[linked]} s, compare ${seconds[compare]} s
pictures     $OUT/frame.png (a frame with its fan), $OUT/volume.png (the volume's three middle slices),
             $OUT/simulated.png (the same frame simulated from the phantom's tissues),
             $OUT/simulated-ct.png (the focus frame rendered on the GPU from the phantom's CT),
             $OUT/gui-volume.png and $OUT/gui-sweep.png (the desktop application showing the volume and the sweep)
             $OUT/gui-linked.png (the MPR views linked to the sweep's focus frame, with the "Sweep Display" panel)
SUMMARY
