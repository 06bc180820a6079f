# Third-party packages, all from Debian (scripts/install-deps.sh installs them).
find_package(Threads REQUIRED)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
find_package(fmt REQUIRED)
find_package(pugixml REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenMP REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(EPOXY REQUIRED IMPORTED_TARGET epoxy)
pkg_check_modules(EGL REQUIRED IMPORTED_TARGET egl)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libavutil)
# Optimisers (`OptimizerNL`): NLopt's C++ build.
pkg_check_modules(NLOPT REQUIRED IMPORTED_TARGET nlopt_cxx)
if(TALVOREN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
# DICOM: DCMTK's data sets and its JPEG/RLE decoders (the platform's DICOM library).
find_package(DCMTK CONFIG REQUIRED)
# Qt widgets for panels (the platform's gui library and the plug-in's panels).
find_package(Qt5 COMPONENTS Core Gui Widgets REQUIRED)
# OpenCL through the ICD loader (PoCL's CPU device here); the C++ bindings are headers only.
find_package(OpenCL REQUIRED)
# Learned models: libtorch for the engine "torch" (reached only by the module
# sdk/ml/torch), yaml-cpp for model descriptions.
find_package(Torch REQUIRED)
find_package(yaml-cpp REQUIRED)
# The engine "onnx": libonnx's protobuf classes and checker read and write
# models, OpenCV's DNN module runs them (reached only by sdk/ml/onnx).
find_package(Protobuf REQUIRED)
find_package(ONNX REQUIRED)
find_path(TALVOREN_OPENCV_INCLUDE_DIR opencv2/dnn.hpp PATH_SUFFIXES opencv4 REQUIRED)
find_library(TALVOREN_OPENCV_DNN_LIBRARY opencv_dnn REQUIRED)
find_library(TALVOREN_OPENCV_CORE_LIBRARY opencv_core REQUIRED)
