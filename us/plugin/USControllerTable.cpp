/*
 * Holds the order in which panels are tried for an algorithm and the names of the data panels,
 * both as constant data. The controller factory walks these lists and looks each name up in its
 * bindings, so a row alone gives no panel. Its create function reads only the class name; the
 * panel text must be kept in step with the bindings by hand.
 */
#include "us/plugin/USControllerTable.h"

#include <array>

namespace Talvoren::US {

namespace {

// A new row needs the length raised as well, or the array does not compile. Place it by
// inheritance: a base class put above its derived class would match first and take the derived
// class's panel.
constexpr std::array<USControllerRow, 39> controllerRows{{
	{"ConvertToSweep", "Default (false, true)"},
	{"FreehandUSFileIoAlgorithm", "Io (false, false)"},
	{"FreehandUSFolderIoAlgorithm", "Io (false, false)"},
	{"SweepCalibrationDataIO", "Io (false, true)"},
	{"GlSweepCompounding", "SweepCompoundingController"},
	{"MergeSweepsAlgorithm", "Default (false, false)"},
	{"NeedleSweepCalibrationAlgorithm", "NeedleSweepCalibrationController"},
	{"ProcessUltrasoundClip", "ProcessUltrasoundClipController"},
	{"RemoveDuplicateFrames", "Default (false, true)"},
	{"ScanConversion", "Default (false, false)"},
	{"SweepCroppingAlgorithm", "Default (false, true)"},
	{"SweepProcessingAlgorithm", "SweepProcessingController"},
	{"SweepPropertiesAlgorithm", "SweepProperties"},
	{"SweepWireframeAlgorithm", "SweepWireframeController"},
	{"GeometryDetectionAlgorithm", "GeometryDetectionController"},
	{"Geometry3DDetectionAlgorithm", "Default (false, false)"},
	{"SweepToMeshAlgorithm", "Default (false, false)"},
	{"VolumeReslicingAlgorithm", "Default (false, false)"},
	{"ScanConversion3D", "Default (false, false)"},
	{"SyntheticUltrasoundSweepAlgorithm", "SyntheticUltrasoundSweepController"},
	{"FrameGeometryPropertiesAlgorithm", "FrameGeometryPropertiesController"},
	{"TrackedSharedImageSetPropertiesAlgorithm", "SweepTrackingProperties"},
	{"FrameGrabbingConfigEditorAlgorithm", "FrameGrabbingConfigEditorController"},
	{"ExportCalibrationAlgorithm", "ExportCalibrationController"},
	{"ImportCalibrationAlgorithm", "ImportCalibrationController"},
	{"SetAcousticParametersAlgorithm", "SetAcousticParameterController"},
	{"SweepPointCorrAlgorithm", "SweepPointCorrController"},
	{"ProbeDeformationAlgorithm", "ProbeDeformationController"},
	{"SliceToVolumeRegistrationAlgorithm", "SliceToVolumeRegistrationController"},
	{"SweepGlobalInitAlgorithm", "SweepGlobalInitController"},
	{"SweepMotion", "SweepMotionController"},
	{"UltrasoundCalibration", "UltrasoundCalibrationController"},
	{"UltrasoundRegistrationAlgorithm", "UltrasoundRegistrationController"},
	{"UltrasoundSimulation", "UltrasoundSimulationController"},
	{"UltrasoundSimulationHybrid", "UltrasoundSimulationHybridController"},
	{"BoneSegmentationAlgorithm", "BoneSegmentationController"},
	{"BoneSegmentationBaseAlgorithm", "Default (false, false)"},
	{"UltrasoundDISARegistrationAlgorithm", "UltrasoundDISARegistrationController"},
	{"UltrasoundConeCalibrationAlgorithm", "Default (true, false)"},
}};

// Each string must equal its key in builtDataPanels, spaces and semicolon included; a name that
// differs is skipped without a message.
constexpr std::array<std::string_view, 2> dataControllers{"Ultrasound;Sweep Display", "Ultrasound;Ultrasound Raw Data"};

}    // namespace

// Views static data, so create can walk it on each call without a copy.
std::span<const USControllerRow> usControllerTable()
{
	return controllerRows;
}

// Read while the controller factory is constructed; the order here is the order of registration.
std::span<const std::string_view> usDataControllerNames()
{
	return dataControllers;
}

}    // namespace Talvoren::US
