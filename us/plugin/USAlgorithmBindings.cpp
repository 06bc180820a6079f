/*
 * Connects the short text id of each algorithm to the `bind` instantiation for its class, giving
 * the factory one table through which ids lead to C++ types. Naming a class as a template argument
 * instantiates `bind` for it in this translation unit, which is why the list of headers is so long
 * and why a change to one of them recompiles this code. Control enters through `builtAlgorithms`,
 * which builds the table on its first call and hands out the same object from then on. Building it
 * stores ids and function addresses only; no algorithm is constructed at that point.
 */
#include "us/calibration/ExportCalibrationAlgorithm.h"
#include "us/calibration/ImportCalibrationAlgorithm.h"
#include "us/calibration/NeedleSweepCalibrationAlgorithm.h"
#include "us/calibration/SweepCalibrationDataIO.h"
#include "us/calibration/UltrasoundCalibration.h"
#include "us/calibration/UltrasoundConeCalibrationAlgorithm.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/compounding/LabelCompoundingAlgorithm.h"
#include "us/display/FrameGrabbingConfigEditorAlgorithm.h"
#include "us/display/FrameGeometryPropertiesAlgorithm.h"
#include "us/display/SweepPropertiesAlgorithm.h"
#include "us/display/SweepToMeshAlgorithm.h"
#include "us/display/SweepWireframeAlgorithm.h"
#include "us/io/ConvertToSweep.h"
#include "us/io/FreehandUSFileIoAlgorithm.h"
#include "us/io/FreehandUSFolderIoAlgorithm.h"
#include "us/io/MergeSweepsAlgorithm.h"
#include "us/io/VolumeReslicingAlgorithm.h"
#include "us/learning/BoneSegmentationAlgorithm.h"
#include "us/learning/BoneSegmentationBaseAlgorithm.h"
#include "us/motion/SweepMotion.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/processing/ExtractDoppler.h"
#include "us/processing/GeometryDetectionAlgorithm.h"
#include "us/processing/ProcessUltrasoundClip.h"
#include "us/processing/RemoveDuplicateFrames.h"
#include "us/processing/ScanConversion.h"
#include "us/processing/SweepCroppingAlgorithm.h"
#include "us/processing/SweepProcessingAlgorithm.h"
#include "us/processing/ScanConversion3D.h"
#include "us/simulation/SetAcousticParametersAlgorithm.h"
#include "us/processing/Geometry3DDetectionAlgorithm.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "us/simulation/UltrasoundSimulationHybrid.h"
#include "us/simulation/UltrasoundSimulation.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/registration/SweepPointCorrAlgorithm.h"
#include "us/registration/ProbeDeformationAlgorithm.h"
#include "us/registration/SliceToVolumeRegistrationAlgorithm.h"
#include "us/registration/UltrasoundDISARegistrationAlgorithm.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"

// Each built algorithm class adds its header here and one line below, under
// the short id of its row in the algorithm table (see docs/plugin.md).

namespace Talvoren::US {

// The id is a plain string that the compiler cannot check: a misspelt class name stops the build,
// but a misspelt id compiles and simply no longer equals the one in the algorithm table. Nor can
// the id be derived from the class name by a fixed rule. "MergeSweeps" drops the ending of
// `MergeSweepsAlgorithm`, "ConvertToSweep" is the class name itself, "SweepCalibrationData" stands
// for `SweepCalibrationDataIO`, and "AcousticProperties" leads to
// `SetAcousticParametersAlgorithm`. Copy the id from the table row instead of building it from the
// class.
const USAlgorithmFactory::Bindings& USAlgorithmFactory::builtAlgorithms()
{
	// A function-local static is initialised when control first reaches it, and the language makes
	// that initialisation thread-safe. Code that runs during the start-up of other translation
	// units can therefore call this function and still get a complete table, which a
	// namespace-scope object would not guarantee. Take care with near-twins such as
	// "ScanConversion" and "ScanConversion3D", or "UltrasoundSimulation" and
	// "UltrasoundSimulationHybrid": exchanging their classes would still compile, and the wrong
	// algorithm would be bound.
	static const Bindings bindings = {
		{"AcousticProperties", &USAlgorithmFactory::bind<SetAcousticParametersAlgorithm>},
		{"BoneSegmentation", &USAlgorithmFactory::bind<BoneSegmentationAlgorithm>},
		{"BoneSegmentationBase", &USAlgorithmFactory::bind<BoneSegmentationBaseAlgorithm>},
		{"ConvertToSweep", &USAlgorithmFactory::bind<ConvertToSweep>},
		{"ExtractDoppler", &USAlgorithmFactory::bind<ExtractDoppler>},
		{"FreehandUSFileIo", &USAlgorithmFactory::bind<FreehandUSFileIoAlgorithm>},
		{"FreehandUSFolderIo", &USAlgorithmFactory::bind<FreehandUSFolderIoAlgorithm>},
		{"GlSweepCompounding", &USAlgorithmFactory::bind<GlSweepCompounding>},
		{"LabelCompounding", &USAlgorithmFactory::bind<LabelCompoundingAlgorithm>},
		{"MergeSweeps", &USAlgorithmFactory::bind<MergeSweepsAlgorithm>},
		{"RemoveDuplicateFrames", &USAlgorithmFactory::bind<RemoveDuplicateFrames>},
		{"ScanConversion", &USAlgorithmFactory::bind<ScanConversion>},
		{"SweepMotion", &USAlgorithmFactory::bind<SweepMotion>},
		{"ScanConversion3D", &USAlgorithmFactory::bind<ScanConversion3D>},
		{"SyntheticUltrasoundSweep", &USAlgorithmFactory::bind<SyntheticUltrasoundSweepAlgorithm>},
		{"VolumeReslicing", &USAlgorithmFactory::bind<VolumeReslicingAlgorithm>},
		{"UltrasoundRegistration", &USAlgorithmFactory::bind<UltrasoundRegistrationAlgorithm>},
		{"SweepGlobalInit", &USAlgorithmFactory::bind<SweepGlobalInitAlgorithm>},
		{"SweepPointCorr", &USAlgorithmFactory::bind<SweepPointCorrAlgorithm>},
		{"ProbeDeformation", &USAlgorithmFactory::bind<ProbeDeformationAlgorithm>},
		{"SliceToVolumeRegistration", &USAlgorithmFactory::bind<SliceToVolumeRegistrationAlgorithm>},
		{"UltrasoundDISARegistration", &USAlgorithmFactory::bind<UltrasoundDISARegistrationAlgorithm>},
		{"SweepCropping", &USAlgorithmFactory::bind<SweepCroppingAlgorithm>},
		{"SweepProperties", &USAlgorithmFactory::bind<SweepPropertiesAlgorithm>},
		{"SweepProcessing", &USAlgorithmFactory::bind<SweepProcessingAlgorithm>},
		{"Geometry3DDetection", &USAlgorithmFactory::bind<Geometry3DDetectionAlgorithm>},
		{"GeometryDetection", &USAlgorithmFactory::bind<GeometryDetectionAlgorithm>},
		{"UltrasoundSimulationHybrid", &USAlgorithmFactory::bind<UltrasoundSimulationHybrid>},
		{"UltrasoundSimulation", &USAlgorithmFactory::bind<UltrasoundSimulation>},
		{"FrameGrabbingConfigEditor", &USAlgorithmFactory::bind<FrameGrabbingConfigEditorAlgorithm>},
		{"ProcessUltrasoundClip", &USAlgorithmFactory::bind<ProcessUltrasoundClip>},
		{"FrameGeometryProperties", &USAlgorithmFactory::bind<FrameGeometryPropertiesAlgorithm>},
		{"SweepToMesh", &USAlgorithmFactory::bind<SweepToMeshAlgorithm>},
		{"SweepWireframe", &USAlgorithmFactory::bind<SweepWireframeAlgorithm>},
		{"ExportCalibration", &USAlgorithmFactory::bind<ExportCalibrationAlgorithm>},
		{"ImportCalibration", &USAlgorithmFactory::bind<ImportCalibrationAlgorithm>},
		{"NeedleSweepCalibration", &USAlgorithmFactory::bind<NeedleSweepCalibrationAlgorithm>},
		{"SweepCalibrationData", &USAlgorithmFactory::bind<SweepCalibrationDataIO>},
		{"UltrasoundCalibration", &USAlgorithmFactory::bind<UltrasoundCalibration>},
		{"UltrasoundConeCalibration", &USAlgorithmFactory::bind<UltrasoundConeCalibrationAlgorithm>},
	};
	// Returning a reference is valid because the table has static storage duration; it is const,
	// so callers share it without copying or changing it.
	return bindings;
}

}    // namespace Talvoren::US
