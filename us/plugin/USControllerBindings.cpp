#include "us/compounding/GlSweepCompounding.h"
#include "us/compounding/SweepCompoundingController.h"
#include "us/display/FrameGrabbingConfigEditorAlgorithm.h"
#include "us/display/FrameGrabbingConfigEditorController.h"
#include "us/io/ConvertToSweep.h"
#include "us/io/FreehandUSFileIoAlgorithm.h"
#include "us/io/FreehandUSFolderIoAlgorithm.h"
#include "us/io/MergeSweepsAlgorithm.h"
#include "us/io/VolumeReslicingAlgorithm.h"
#include "us/plugin/USAlgorithmControllerFactory.h"
#include "us/processing/RemoveDuplicateFrames.h"
#include "us/processing/ScanConversion.h"
#include "us/processing/SweepCroppingAlgorithm.h"
#include "us/processing/SweepProcessingAlgorithm.h"
#include "us/processing/SweepProcessingController.h"
#include "us/processing/ScanConversion3D.h"
#include "us/simulation/SetAcousticParameterController.h"
#include "us/simulation/SetAcousticParametersAlgorithm.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "us/simulation/SyntheticUltrasoundSweepController.h"
#include "us/simulation/UltrasoundSimulation.h"
#include "us/simulation/UltrasoundSimulationController.h"
#include "us/processing/Geometry3DDetectionAlgorithm.h"
#include "us/motion/SweepMotion.h"
#include "us/motion/SweepMotionController.h"

// Each built panel (or algorithm that gets a generic panel) adds one line
// below, under the algorithm class of its row in the panel table (see
// docs/plugin.md).

namespace Talvoren::US {

const USAlgorithmControllerFactory::Bindings& USAlgorithmControllerFactory::builtPanels()
{
	static const Bindings bindings = {
		{"ConvertToSweep", defaultPanel<ConvertToSweep>(false, true)},
		{"GlSweepCompounding", own<GlSweepCompounding>([](GlSweepCompounding* a) { return new SweepCompoundingController(a); })},
		{"FreehandUSFileIoAlgorithm", ioPanel<FreehandUSFileIoAlgorithm>(false, false)},
		{"FreehandUSFolderIoAlgorithm", ioPanel<FreehandUSFolderIoAlgorithm>(false, false)},
		{"MergeSweepsAlgorithm", defaultPanel<MergeSweepsAlgorithm>(false, false)},
		{"RemoveDuplicateFrames", defaultPanel<RemoveDuplicateFrames>(false, true)},
		{"ScanConversion", defaultPanel<ScanConversion>(false, false)},
		{"ScanConversion3D", defaultPanel<ScanConversion3D>(false, false)},
		{"SetAcousticParametersAlgorithm",
		 own<SetAcousticParametersAlgorithm>([](SetAcousticParametersAlgorithm* a) { return new SetAcousticParameterController(a); })},
		{"VolumeReslicingAlgorithm", defaultPanel<VolumeReslicingAlgorithm>(false, false)},
		{"SweepCroppingAlgorithm", defaultPanel<SweepCroppingAlgorithm>(false, true)},
		{"SweepProcessingAlgorithm", own<SweepProcessingAlgorithm>([](SweepProcessingAlgorithm* a) { return new SweepProcessingController(a); })},
		{"Geometry3DDetectionAlgorithm", defaultPanel<Geometry3DDetectionAlgorithm>(false, false)},
		{"FrameGrabbingConfigEditorAlgorithm",
		 own<FrameGrabbingConfigEditorAlgorithm>([](FrameGrabbingConfigEditorAlgorithm* a) { return new FrameGrabbingConfigEditorController(*a); })},
		{"SweepMotion", own<SweepMotion>([](SweepMotion* a) { return new SweepMotionController(a); })},
		{"SyntheticUltrasoundSweepAlgorithm",
		 own<SyntheticUltrasoundSweepAlgorithm>([](SyntheticUltrasoundSweepAlgorithm* a) { return new SyntheticUltrasoundSweepController(a); })},
		{"UltrasoundSimulation", own<UltrasoundSimulation>([](UltrasoundSimulation* a) { return new UltrasoundSimulationController(a); })},
	};
	return bindings;
}

const USAlgorithmControllerFactory::DataBindings& USAlgorithmControllerFactory::builtDataPanels()
{
	static const DataBindings bindings = {
		// {"Ultrasound;Sweep Display", &bindDataPanel<SweepDisplayDataController>},
	};
	return bindings;
}

}    // namespace Talvoren::US
