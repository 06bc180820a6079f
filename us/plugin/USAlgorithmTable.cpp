/*
 * Holds the plug-in's algorithm menu as constant data and gives it out whole or one row at a time.
 * The factory walks the rows in order and joins them to classes by short id, so the order here
 * becomes the order of registration. Fields left out at the end of a row take the defaults of the
 * struct, which is why the one OpenCL row has to spell out false for isIo before its true. The
 * array length is written by hand: a row too many does not compile, and a row too few leaves an
 * empty row at the end.
 */
#include "us/plugin/USAlgorithmTable.h"

#include <array>

namespace Talvoren::US {

namespace {

// These values are handed on unchanged as the flags of the registration, so they must stay equal
// to those of AlgorithmFactory::Flag.
constexpr uint32_t Hidden = 1;
constexpr uint32_t Experimental = 2;
// Each flag is a bit of its own, so a row may combine them: Hidden | Featured would be 5.
constexpr uint32_t Featured = 4;

// The order is the order of the host's menu and of scripts that list it; new
// algorithms go where their row already stands, never at the end.
constexpr std::array<USAlgorithmRow, 40> rows{{
	{"ConvertToSweep", "ConvertToSweep", "Ultrasound;Convert to Sweep", 0},
	{"ExtractDoppler", "ExtractDoppler", "Ultrasound;Advanced;Extract Doppler", 0},
	{"FreehandUSFileIo", "FreehandUSFileIoAlgorithm", "IO;Ultrasound;Freehand Ultrasound File", Featured, true},
	{"FreehandUSFolderIo", "FreehandUSFolderIoAlgorithm", "IO;Ultrasound;Freehand Ultrasound Folder", 0, true},
	{"GlSweepCompounding", "GlSweepCompounding", "Ultrasound;Sweep Compounding", Featured},
	{"LabelCompounding", "LabelCompoundingAlgorithm", "Ultrasound;Label Compounding", 0},
	{"MergeSweeps", "MergeSweepsAlgorithm", "Ultrasound;Merge Sweeps", 0},
	{"NeedleSweepCalibration", "NeedleSweepCalibrationAlgorithm", "Ultrasound;Advanced;Needle-based Sweep Calibration", 0},
	{"ProcessUltrasoundClip", "ProcessUltrasoundClip", "Ultrasound;Process Ultrasound Clip", 0},
	{"RemoveDuplicateFrames", "RemoveDuplicateFrames", "Ultrasound;Advanced;Remove Duplicate Frames", 0},
	{"ScanConversion", "ScanConversion", "Ultrasound;Advanced;Scan-conversion", 0},
	{"ScanConversion3D", "ScanConversion3D", "Ultrasound;Advanced;3D Scan-conversion", 0},
	{"SweepCropping", "SweepCroppingAlgorithm", "Ultrasound;Sweep Cropping", 0},
	{"SweepMotion", "SweepMotion", "Ultrasound;Edit Sweep Motion", 0},
	{"SweepProcessing", "SweepProcessingAlgorithm", "Ultrasound;Sweep Processing", 0},
	{"SweepProperties", "SweepPropertiesAlgorithm", "Ultrasound;Legacy;Sweep Properties", Featured},
	{"FrameGeometryProperties", "FrameGeometryPropertiesAlgorithm", "Ultrasound;Frame Geometry Properties", Featured},
	{"SweepWireframe", "SweepWireframeAlgorithm", "Ultrasound;Advanced;Sweep 3D Wireframe", 0},
	{"GeometryDetection", "GeometryDetectionAlgorithm", "Ultrasound;Detect Geometry", 0},
	{"Geometry3DDetection", "Geometry3DDetectionAlgorithm", "Ultrasound;Detect 3D Geometry", 0},
	{"SweepToMesh", "SweepToMeshAlgorithm", "Ultrasound;Advanced;Sweep to Mesh", 0},
	{"VolumeReslicing", "VolumeReslicingAlgorithm", "Ultrasound;Volume Reslicing", 0},
	{"SyntheticUltrasoundSweep", "SyntheticUltrasoundSweepAlgorithm", "Ultrasound;Advanced;Synthetic Ultrasound Sweep", 0},
	{"FrameGrabbingConfigEditor", "FrameGrabbingConfigEditorAlgorithm", "Ultrasound;Advanced;Edit Frame Grabbing Config", 0},
	{"ExportCalibration", "ExportCalibrationAlgorithm", "Ultrasound;Export Calibration", 0},
	{"ImportCalibration", "ImportCalibrationAlgorithm", "Ultrasound;Import Calibration", 0},
	{"SweepCalibrationData", "SweepCalibrationDataIO", "IO;Ultrasound;Sweep Calibration File", 0, true},
	{"AcousticProperties", "SetAcousticParametersAlgorithm", "Ultrasound;Acoustic Properties", 0},
	{"ProbeDeformation", "ProbeDeformationAlgorithm", "Ultrasound;Advanced;Probe Deformation", 0},
	{"SweepGlobalInit", "SweepGlobalInitAlgorithm", "Ultrasound;Sweep Global Initialization", 0},
	{"SweepPointCorr", "SweepPointCorrAlgorithm", "Ultrasound;Sweep to Volume Point Correspondences", 0},
	{"UltrasoundCalibration", "UltrasoundCalibration", "Ultrasound;Ultrasound Calibration", 0},
	{"UltrasoundRegistration", "UltrasoundRegistrationAlgorithm", "Ultrasound;Ultrasound Registration", 0},
	{"UltrasoundSimulation", "UltrasoundSimulation", "Ultrasound;Advanced;Ultrasound Simulation", 0},
	{"UltrasoundSimulationHybrid", "UltrasoundSimulationHybrid", "Ultrasound;Advanced;Hybrid Ultrasound Simulation", 0, false, true},
	{"BoneSegmentation", "BoneSegmentationAlgorithm", "Ultrasound;Advanced;Ultrasound Bone Segmentation", 0},
	{"BoneSegmentationBase", "BoneSegmentationBaseAlgorithm", "Ultrasound;Advanced;Ultrasound Bone Segmentation Base", Hidden},
	{"SliceToVolumeRegistration", "SliceToVolumeRegistrationAlgorithm", "Ultrasound;Slice to Volume Registration", 0},
	{"UltrasoundDISARegistration", "UltrasoundDISARegistrationAlgorithm", "Ultrasound;Advanced;Ultrasound DISA Registration", 0},
	{"UltrasoundConeCalibration", "UltrasoundConeCalibrationAlgorithm", "Ultrasound;Cone Calibration", Experimental},
}};

}    // namespace

// The span refers to the constant array itself, so it stays valid for the whole run and nothing is
// copied.
std::span<const USAlgorithmRow> usAlgorithmTable()
{
	return rows;
}

// Compares the whole short id, with case, and expects no factory prefix: "MergeSweeps" finds its
// row, while "US.MergeSweeps" and the class name "MergeSweepsAlgorithm" give null. The pointer
// refers to constant data and must not be deleted.
const USAlgorithmRow* findUsAlgorithmRow(std::string_view shortId)
{
	// The loop variable has to be a reference, because its address is returned; the address of a
	// copy would dangle. Short ids should be unique, as the first match hides later ones.
	for (const USAlgorithmRow& row : rows)
		if (row.shortId == shortId)
			return &row;
	return nullptr;
}

}    // namespace Talvoren::US
