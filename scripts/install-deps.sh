#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Only missing packages are installed; `apt-get update` runs only then.
# Idempotent and quiet when nothing is missing.
#
#   scripts/install-deps.sh          what `make build`, `make test`, `make demo` need
#   scripts/install-deps.sh --fuzz   that, and what `make fuzz` needs besides
#                                    (llvm-symbolizer, for crash reports with
#                                    file and line)
set -euo pipefail

FUZZ=0
for argument in "$@"; do
	case "$argument" in
		--fuzz) FUZZ=1 ;;
		-h | --help)
			sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
			exit 0
			;;
		*)
			echo "install-deps.sh: unknown option \"$argument\" (it takes --fuzz or --help)" >&2
			exit 2
			;;
	esac
done

PACKAGES=(
	# build and test (clang, its sanitizer runtimes and its OpenMP build the
	# sanitizer build; g++ the release build)
	g++ cmake ninja-build ccache pkg-config make
	clang libclang-rt-dev libomp-dev
	# a fast linker for the many test executables (lld when mold is missing)
	mold
	libgtest-dev libgmock-dev libbenchmark-dev
	# maths and text
	libeigen3-dev libfmt-dev libboost-dev libpugixml-dev
	# optimisation
	libnlopt-cxx-dev
	# compression and crypto
	zlib1g-dev libzstd-dev libsodium-dev
	# GPU: OpenGL 4.5 on llvmpipe through EGL, headless
	libepoxy-dev libegl-dev libgl-dev libgl1-mesa-dri libegl-mesa0
	# OpenCL on the CPU
	ocl-icd-opencl-dev opencl-headers opencl-clhpp-headers pocl-opencl-icd
	# GUI (tests run offscreen); text in views (no font comes by itself with --no-install-recommends)
	qtbase5-dev libfreetype-dev fonts-dejavu-core
	# SVG pictures (the panels' icons) through Qt's image-format plugin
	libqt5svg5
	# the demo's pictures of the desktop application under a virtual X server
	# (xauth is only recommended by xvfb, and xvfb-run needs it)
	xvfb xauth
	# DICOM (the command-line tools and pydicom read back what tests write)
	libdcmtk-dev dcmtk python3-pydicom
	# video
	libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
	# learned models: TorchScript on the CPU (the engine "torch"), model descriptions
	libtorch-dev libyaml-cpp-dev
	# ONNX models (the engine "onnx"): checked with libonnx, run by OpenCV's DNN module
	libonnx-dev libopencv-dnn-dev
)
if [[ $FUZZ -eq 1 ]]; then
	# libFuzzer itself comes with libclang-rt-dev above; its reports name
	# files and lines only with the symbolizer.
	PACKAGES+=(llvm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
	if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
		missing+=("$p")
	fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
	exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then
	SUDO="sudo"
fi

echo "Installing missing packages: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
