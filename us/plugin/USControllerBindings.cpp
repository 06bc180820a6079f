/*
 * Connects the panel classes to the algorithm classes they serve and hands the connections to the
 * controller factory as two maps. A value of the panel map is a matcher that tests an algorithm's
 * type and either passes or answers with a panel. The helpers own, defaultPanel and ioPanel make
 * these matchers; one entry is written out because it also looks at the algorithm's image. The
 * data map holds registration functions instead. Keys must be spelled exactly as in the controller
 * table, which drives both lookups.
 */
#include "us/calibration/ExportCalibrationAlgorithm.h"
#include "us/calibration/ExportCalibrationController.h"
#include "us/calibration/ImportCalibrationAlgorithm.h"
#include "us/calibration/ImportCalibrationController.h"
#include "us/calibration/NeedleSweepCalibrationAlgorithm.h"
#include "us/calibration/NeedleSweepCalibrationController.h"
#include "us/calibration/UltrasoundCalibration.h"
#include "us/calibration/UltrasoundCalibrationController.h"
#include "us/calibration/SweepCalibrationDataIO.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/compounding/SweepCompoundingController.h"
#include "us/display/FrameGrabbingConfigEditorAlgorithm.h"
#include "us/display/FrameGrabbingConfigEditorController.h"
#include "us/display/FrameGeometryPropertiesAlgorithm.h"
#include "us/display/FrameGeometryPropertiesController.h"
#include "us/display/SweepDisplayDataController.h"
#include "us/display/SweepProperties.h"
#include "us/display/SweepPropertiesAlgorithm.h"
#include "us/display/SweepTrackingProperties.h"
#include "sdk/core/Log.h"
#include "sdk/lib/TrackedSharedImageSetPropertiesAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"
#include "us/display/SweepToMeshAlgorithm.h"
#include "us/display/SweepWireframeAlgorithm.h"
#include "us/display/SweepWireframeController.h"
#include "us/io/ConvertToSweep.h"
#include "us/io/FreehandUSFileIoAlgorithm.h"
#include "us/io/FreehandUSFolderIoAlgorithm.h"
#include "us/io/MergeSweepsAlgorithm.h"
#include "us/io/VolumeReslicingAlgorithm.h"
#include "us/learning/BoneSegmentationAlgorithm.h"
#include "us/learning/BoneSegmentationController.h"
#include "us/plugin/USAlgorithmControllerFactory.h"
#include "us/processing/RemoveDuplicateFrames.h"
#include "us/processing/ScanConversion.h"
#include "us/processing/SweepCroppingAlgorithm.h"
#include "us/processing/SweepProcessingAlgorithm.h"
#include "us/processing/SweepProcessingController.h"
#include "us/processing/ScanConversion3D.h"
#include "us/simulation/SetAcousticParameterController.h"
#include "us/simulation/SetAcousticParametersAlgorithm.h"
#include "us/simulation/UltrasoundSimulationHybrid.h"
#include "us/simulation/UltrasoundSimulationHybridController.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "us/simulation/SyntheticUltrasoundSweepController.h"
#include "us/simulation/UltrasoundSimulation.h"
#include "us/simulation/UltrasoundSimulationController.h"
#include "us/processing/Geometry3DDetectionAlgorithm.h"
#include "us/motion/SweepMotion.h"
#include "us/motion/SweepMotionController.h"
#include "us/display/GeometryDetectionController.h"
#include "us/processing/GeometryDetectionAlgorithm.h"
#include "us/processing/ProcessUltrasoundClip.h"
#include "us/display/ProcessUltrasoundClipController.h"
#include "us/rawdata/RawDataController.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/registration/SweepGlobalInitController.h"
#include "us/registration/SweepPointCorrAlgorithm.h"
#include "us/registration/SweepPointCorrController.h"
#include "us/registration/ProbeDeformationAlgorithm.h"
#include "us/registration/ProbeDeformationController.h"
#include "us/registration/SliceToVolumeRegistrationAlgorithm.h"
#include "us/registration/SliceToVolumeRegistrationController.h"
#include "us/registration/UltrasoundDISARegistrationAlgorithm.h"
#include "us/registration/UltrasoundDISARegistrationController.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/registration/UltrasoundRegistrationController.h"

#include <QLabel>
#include <QPushButton>

// Each built panel (or algorithm that gets a generic panel) adds one line
// below, under the algorithm class of its row in the panel table (see
// docs/plugin.md).

namespace Talvoren::US {

// Supplies the matchers that the default constructor copies into the factory. The order of the
// entries has no effect: create walks the controller table and looks up each class name here, so
// precedence between a class and its base is set there. An entry whose key has no row in that
// table is never reached, and nothing reports it.
const USAlgorithmControllerFactory::Bindings& USAlgorithmControllerFactory::builtPanels()
{
	// Built on the first call and kept for the rest of the run. A map holds one matcher per key,
	// so a second line for the same class would not add a second panel. The two booleans of a
	// generic panel repeat the pair in the table's panel column: ConvertToSweep has "Default
	// (false, true)" there and (false, true) here.
	static const Bindings bindings = {
		{"BoneSegmentationAlgorithm", own<BoneSegmentationAlgorithm>([](BoneSegmentationAlgorithm* a) { return new BoneSegmentationController(a); })},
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
		{"SweepCroppingAlgorithm", own<SweepCroppingAlgorithm>([](SweepCroppingAlgorithm* a) {
			 // The generic panel, with the crop a user wants most often one click away.
			 auto panel = std::make_unique<DefaultAlgorithmController>(a, std::string(), false, true);
			 // The click handler needs the panel after the unique_ptr has been handed to the
			 // caller. Moving the pointer changes the owner but not the address, so this plain
			 // pointer stays good as long as the panel lives.
			 DefaultAlgorithmController* shown = panel.get();
			 // The handler keeps plain pointers to the algorithm and the panel and owns neither,
			 // so the algorithm must outlive any click on the button.
			 QPushButton* button = shown->addButton(QObject::tr("Crop to fan"), [a, shown] {
				 std::string why;
				 // Only the crop settings are changed here; no frame is cut until the user presses
				 // Compute. On failure the reason goes into the status line as part of a sentence,
				 // so it should be a phrase without a final period.
				 if (a->setCropToFan(&why))
				 {
					 // The settings were changed on the algorithm directly and not through the
					 // panel's own fields, so the panel has to be told to show the new values.
					 shown->refreshSettings();
					 shown->statusLabel()->setText(QObject::tr("The crops cut the frames down to the fan; press Compute to crop."));
				 }
				 else
					 shown->statusLabel()->setText(QString::fromStdString("No crop to the fan: " + why + "."));
			 });
			 // The object name is not translated, so code can find the button with findChild
			 // whatever the language of its label.
			 button->setObjectName("cropToFan");
			 button->setToolTip(QObject::tr("Sets cropLower and cropUpper to the box around the fan"));
			 // Ownership leaves with the unique_ptr; until this point an exception while the
			 // button is set up would still free the panel.
			 return panel;
		 })},
		{"SweepProcessingAlgorithm", own<SweepProcessingAlgorithm>([](SweepProcessingAlgorithm* a) { return new SweepProcessingController(a); })},
		{"Geometry3DDetectionAlgorithm", defaultPanel<Geometry3DDetectionAlgorithm>(false, false)},
		{"FrameGrabbingConfigEditorAlgorithm",
		 own<FrameGrabbingConfigEditorAlgorithm>([](FrameGrabbingConfigEditorAlgorithm* a) { return new FrameGrabbingConfigEditorController(*a); })},
		{"SweepMotion", own<SweepMotion>([](SweepMotion* a) { return new SweepMotionController(a); })},
		{"GeometryDetectionAlgorithm",
		 own<GeometryDetectionAlgorithm>([](GeometryDetectionAlgorithm* a) { return new GeometryDetectionController(a, true); })},
		{"ProcessUltrasoundClip", own<ProcessUltrasoundClip>([](ProcessUltrasoundClip* a) { return new ProcessUltrasoundClipController(*a); })},
		{"FrameGeometryPropertiesAlgorithm",
		 own<FrameGeometryPropertiesAlgorithm>([](FrameGeometryPropertiesAlgorithm* a) { return new FrameGeometryPropertiesController(a); })},
		{"SweepPropertiesAlgorithm", own<SweepPropertiesAlgorithm>([](SweepPropertiesAlgorithm* a) -> AlgorithmController* {
			 // A sweep without frames has no geometry to edit: no dialog, and
			 // the application goes on.
			 try
			 {
				 // The constructor may throw. The lambda states its return type because this
				 // branch returns a SweepProperties pointer and the other nullptr, from which no
				 // common type could be deduced.
				 return new SweepProperties(a);
			 }
			 catch (const std::exception& e)
			 {
				 Log::log(Log::Error, "SweepProperties", std::string("The sweep properties cannot be shown: ") + e.what());
				 // Null here means "this row matched but has no panel", which differs from a
				 // matcher's nullopt: the factory stops at this row and does not look for another
				 // panel.
				 return nullptr;
			 }
		 })},
		{"TrackedSharedImageSetPropertiesAlgorithm",
		 [](Algorithm* algorithm) -> std::optional<std::unique_ptr<AlgorithmController>> {
			 // Written out instead of using own, since the type of the algorithm alone does not
			 // decide. This class comes from the platform and has no row in the plug-in's
			 // algorithm table.
			 auto* properties = dynamic_cast<TrackedSharedImageSetPropertiesAlgorithm*>(algorithm);
			 // An image set that is not an ultrasound sweep, or a null image, gives nullopt, so
			 // the factory goes on to the next row. Answering with null instead would end the
			 // search. The test of properties must come first, because image() is called through
			 // it.
			 if (!properties || !dynamic_cast<UltrasoundSweep*>(properties->image()))
				 return std::nullopt;
			 return std::make_unique<SweepTrackingProperties>(properties);
		 }},
		{"SweepToMeshAlgorithm", defaultPanel<SweepToMeshAlgorithm>(false, false)},
		{"SweepWireframeAlgorithm", own<SweepWireframeAlgorithm>([](SweepWireframeAlgorithm* a) { return new SweepWireframeController(a); })},
		{"UltrasoundSimulationHybrid",
		 own<UltrasoundSimulationHybrid>([](UltrasoundSimulationHybrid* a) { return new UltrasoundSimulationHybridController(a); })},
		{"SyntheticUltrasoundSweepAlgorithm",
		 own<SyntheticUltrasoundSweepAlgorithm>([](SyntheticUltrasoundSweepAlgorithm* a) { return new SyntheticUltrasoundSweepController(a); })},
		{"UltrasoundSimulation", own<UltrasoundSimulation>([](UltrasoundSimulation* a) { return new UltrasoundSimulationController(a); })},
		{"SweepCalibrationDataIO", ioPanel<SweepCalibrationDataIO>(false, true)},
		{"ImportCalibrationAlgorithm", own<ImportCalibrationAlgorithm>([](ImportCalibrationAlgorithm* a) { return new ImportCalibrationController(a); })},
		{"ExportCalibrationAlgorithm", own<ExportCalibrationAlgorithm>([](ExportCalibrationAlgorithm* a) { return new ExportCalibrationController(*a); })},
		{"UltrasoundCalibration", own<UltrasoundCalibration>([](UltrasoundCalibration* a) { return new UltrasoundCalibrationController(a); })},
		{"ProbeDeformationAlgorithm",
		 own<ProbeDeformationAlgorithm>([](ProbeDeformationAlgorithm* a) { return new ProbeDeformationController(a); })},
		{"SliceToVolumeRegistrationAlgorithm",
		 own<SliceToVolumeRegistrationAlgorithm>([](SliceToVolumeRegistrationAlgorithm* a) { return new SliceToVolumeRegistrationController(a); })},
		{"UltrasoundRegistrationAlgorithm",
		 own<UltrasoundRegistrationAlgorithm>([](UltrasoundRegistrationAlgorithm* a) { return new UltrasoundRegistrationController(a); })},
		{"NeedleSweepCalibrationAlgorithm",
		 own<NeedleSweepCalibrationAlgorithm>([](NeedleSweepCalibrationAlgorithm* a) { return new NeedleSweepCalibrationController(a); })},
		{"SweepGlobalInitAlgorithm", own<SweepGlobalInitAlgorithm>([](SweepGlobalInitAlgorithm* a) { return new SweepGlobalInitController(a); })},
		{"SweepPointCorrAlgorithm", own<SweepPointCorrAlgorithm>([](SweepPointCorrAlgorithm* a) { return new SweepPointCorrController(a); })},
		{"UltrasoundDISARegistrationAlgorithm",
		 own<UltrasoundDISARegistrationAlgorithm>([](UltrasoundDISARegistrationAlgorithm* a) { return new UltrasoundDISARegistrationController(a); })},
	};
	return bindings;
}

// Supplies the registration functions for the data panels. The factory's constructor looks up each
// name of usDataControllerNames here and calls the function with the factory and that name, so the
// key is also the full name the panel is registered under.
const USAlgorithmControllerFactory::DataBindings& USAlgorithmControllerFactory::builtDataPanels()
{
	// The values are plain function pointers, one instance of bindDataPanel per panel class; no
	// panel is made when the map is built.
	static const DataBindings bindings = {
		{"Ultrasound;Sweep Display", &bindDataPanel<SweepDisplayDataController>},
		{"Ultrasound;Ultrasound Raw Data", &bindDataPanel<RawDataController>},
	};
	return bindings;
}

}    // namespace Talvoren::US
