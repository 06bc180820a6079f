// The plug-in's fixed tables written out once more, letter for letter: the
// menu, the panels and the GPU programs are what users and other plug-ins
// address by name, so a slipped character must fail here rather than leave
// an entry that nothing ever finds.
#include "sdk/core/Platform.h"
#include "sdk/core/Resource.h"
#include "sdk/gui/DefaultAlgorithmController.h"
#include "sdk/gui/IoController.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/support/TestSupport.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/registration/SweepPointCorrAlgorithm.h"
#include "us/registration/ProbeDeformationAlgorithm.h"
#include "us/registration/SliceToVolumeRegistrationAlgorithm.h"
#include "us/registration/UltrasoundDISARegistrationAlgorithm.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/calibration/ExportCalibrationAlgorithm.h"
#include "us/calibration/ImportCalibrationAlgorithm.h"
#include "us/calibration/NeedleSweepCalibrationAlgorithm.h"
#include "us/calibration/UltrasoundCalibration.h"
#include "us/calibration/SweepCalibrationDataIO.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/compounding/LabelCompoundingAlgorithm.h"
#include "us/compounding/SweepCompoundingController.h"
#include "us/display/FrameGrabbingConfigComponent.h"
#include "us/display/SweepWireframeController.h"
#include "us/motion/SweepMotion.h"
#include "us/io/ConvertToSweep.h"
#include "us/io/FreehandUSFileIoAlgorithm.h"
#include "us/io/FreehandUSFolderIoAlgorithm.h"
#include "us/io/MergeSweepsAlgorithm.h"
#include "us/io/VolumeReslicingAlgorithm.h"
#include "us/plugin/Repository_TalvorenUS.h"
#include "us/processing/GeometryDetectionAlgorithm.h"
#include "us/plugin/USAlgorithmControllerFactory.h"
#include "us/display/SweepPropertiesAlgorithm.h"
#include "sdk/lib/TrackedSharedImageSetPropertiesAlgorithm.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/plugin/USAlgorithmTable.h"
#include "us/plugin/USControllerTable.h"
#include "us/processing/Geometry3DDetectionAlgorithm.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "us/simulation/UltrasoundSimulation.h"
#include "us/sweep/UltrasoundMetadata.h"
#include "us/registration/ProbeDeformationAlgorithm.h"
#include "us/registration/SliceToVolumeRegistrationAlgorithm.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

// One expected row of the algorithm menu. The rows are matched against usAlgorithmTable() by
// position, so moving a row in the plug-in's table fails the test just as a changed spelling does,
// and both copies have to be edited together.
struct MenuRow
{
	// The algorithm factory offers the row under "US." plus this id: "SweepMotion" becomes
	// "US.SweepMotion". It need not resemble the class name, as "AcousticProperties" stands for
	// SetAcousticParametersAlgorithm.
	const char* shortId;
	// The class name without its namespace, which is also the key that the panel table uses.
	const char* className;
	// The levels are separated by semicolons. The rows with isIo set are exactly those whose path
	// starts with "IO;", and the factory's descriptor carries this whole string as its name.
	const char* menuPath;
	// Compared as a plain number, both in the table and in the factory's descriptor, so a changed
	// bit fails in two tests.
	uint32_t flags;
	bool isIo;
	// Set for the hybrid simulation alone. Only the table comparison looks at it; the test of the
	// factory's descriptors does not.
	bool needsOpenCL;
};

// clang-format off
const MenuRow menu[] = {
	{"ConvertToSweep", "ConvertToSweep", "Ultrasound;Convert to Sweep", 0, false, false},
	{"ExtractDoppler", "ExtractDoppler", "Ultrasound;Advanced;Extract Doppler", 0, false, false},
	{"FreehandUSFileIo", "FreehandUSFileIoAlgorithm", "IO;Ultrasound;Freehand Ultrasound File", 4, true, false},
	{"FreehandUSFolderIo", "FreehandUSFolderIoAlgorithm", "IO;Ultrasound;Freehand Ultrasound Folder", 0, true, false},
	{"GlSweepCompounding", "GlSweepCompounding", "Ultrasound;Sweep Compounding", 4, false, false},
	{"LabelCompounding", "LabelCompoundingAlgorithm", "Ultrasound;Label Compounding", 0, false, false},
	{"MergeSweeps", "MergeSweepsAlgorithm", "Ultrasound;Merge Sweeps", 0, false, false},
	{"NeedleSweepCalibration", "NeedleSweepCalibrationAlgorithm", "Ultrasound;Advanced;Needle-based Sweep Calibration", 0, false, false},
	{"ProcessUltrasoundClip", "ProcessUltrasoundClip", "Ultrasound;Process Ultrasound Clip", 0, false, false},
	{"RemoveDuplicateFrames", "RemoveDuplicateFrames", "Ultrasound;Advanced;Remove Duplicate Frames", 0, false, false},
	{"ScanConversion", "ScanConversion", "Ultrasound;Advanced;Scan-conversion", 0, false, false},
	{"ScanConversion3D", "ScanConversion3D", "Ultrasound;Advanced;3D Scan-conversion", 0, false, false},
	{"SweepCropping", "SweepCroppingAlgorithm", "Ultrasound;Sweep Cropping", 0, false, false},
	{"SweepMotion", "SweepMotion", "Ultrasound;Edit Sweep Motion", 0, false, false},
	{"SweepProcessing", "SweepProcessingAlgorithm", "Ultrasound;Sweep Processing", 0, false, false},
	{"SweepProperties", "SweepPropertiesAlgorithm", "Ultrasound;Legacy;Sweep Properties", 4, false, false},
	{"FrameGeometryProperties", "FrameGeometryPropertiesAlgorithm", "Ultrasound;Frame Geometry Properties", 4, false, false},
	{"SweepWireframe", "SweepWireframeAlgorithm", "Ultrasound;Advanced;Sweep 3D Wireframe", 0, false, false},
	{"GeometryDetection", "GeometryDetectionAlgorithm", "Ultrasound;Detect Geometry", 0, false, false},
	{"Geometry3DDetection", "Geometry3DDetectionAlgorithm", "Ultrasound;Detect 3D Geometry", 0, false, false},
	{"SweepToMesh", "SweepToMeshAlgorithm", "Ultrasound;Advanced;Sweep to Mesh", 0, false, false},
	{"VolumeReslicing", "VolumeReslicingAlgorithm", "Ultrasound;Volume Reslicing", 0, false, false},
	{"SyntheticUltrasoundSweep", "SyntheticUltrasoundSweepAlgorithm", "Ultrasound;Advanced;Synthetic Ultrasound Sweep", 0, false, false},
	{"FrameGrabbingConfigEditor", "FrameGrabbingConfigEditorAlgorithm", "Ultrasound;Advanced;Edit Frame Grabbing Config", 0, false, false},
	{"ExportCalibration", "ExportCalibrationAlgorithm", "Ultrasound;Export Calibration", 0, false, false},
	{"ImportCalibration", "ImportCalibrationAlgorithm", "Ultrasound;Import Calibration", 0, false, false},
	{"SweepCalibrationData", "SweepCalibrationDataIO", "IO;Ultrasound;Sweep Calibration File", 0, true, false},
	{"AcousticProperties", "SetAcousticParametersAlgorithm", "Ultrasound;Acoustic Properties", 0, false, false},
	{"ProbeDeformation", "ProbeDeformationAlgorithm", "Ultrasound;Advanced;Probe Deformation", 0, false, false},
	{"SweepGlobalInit", "SweepGlobalInitAlgorithm", "Ultrasound;Sweep Global Initialization", 0, false, false},
	{"SweepPointCorr", "SweepPointCorrAlgorithm", "Ultrasound;Sweep to Volume Point Correspondences", 0, false, false},
	{"UltrasoundCalibration", "UltrasoundCalibration", "Ultrasound;Ultrasound Calibration", 0, false, false},
	{"UltrasoundRegistration", "UltrasoundRegistrationAlgorithm", "Ultrasound;Ultrasound Registration", 0, false, false},
	{"UltrasoundSimulation", "UltrasoundSimulation", "Ultrasound;Advanced;Ultrasound Simulation", 0, false, false},
	{"UltrasoundSimulationHybrid", "UltrasoundSimulationHybrid", "Ultrasound;Advanced;Hybrid Ultrasound Simulation", 0, false, true},
	{"BoneSegmentation", "BoneSegmentationAlgorithm", "Ultrasound;Advanced;Ultrasound Bone Segmentation", 0, false, false},
	{"BoneSegmentationBase", "BoneSegmentationBaseAlgorithm", "Ultrasound;Advanced;Ultrasound Bone Segmentation Base", 1, false, false},
	{"SliceToVolumeRegistration", "SliceToVolumeRegistrationAlgorithm", "Ultrasound;Slice to Volume Registration", 0, false, false},
	{"UltrasoundDISARegistration", "UltrasoundDISARegistrationAlgorithm", "Ultrasound;Advanced;Ultrasound DISA Registration", 0, false, false},
	{"UltrasoundConeCalibration", "UltrasoundConeCalibrationAlgorithm", "Ultrasound;Cone Calibration", 2, false, false},
};

// Algorithm class and the panel it gets, again in table order. There are 39 rows against 40 in the
// menu: ExtractDoppler and LabelCompoundingAlgorithm have no panel row, while
// TrackedSharedImageSetPropertiesAlgorithm has a panel row but no menu row. "Default" and "Io"
// stand for the generic controllers, with liveUpdate first and closesAfterCompute second in the
// brackets; other entries are the bare class name of a dedicated controller.
const std::pair<const char*, const char*> panels[] = {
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
};
// clang-format on

/// The class name without its namespace.
template <typename T>
std::string bareName()
{
	// The string is cut after its last "::", so Talvoren::US::MergeSweepsAlgorithm would give
	// MergeSweepsAlgorithm, and a name without "::" is returned whole. A template argument with a
	// namespace would be cut in the wrong place, so use this for plain classes only.
	const std::string name = Platform::demangleTypeName<T>();
	return name.substr(name.rfind("::") == std::string::npos ? 0 : name.rfind("::") + 2);
}

// The smallest tracked sweep these tests work with: one 8 by 8 image and one tracking sequence
// holding a single identity pose. Each call returns a new sweep that the caller owns, so an
// algorithm can be given one that no other algorithm touches.
std::unique_ptr<UltrasoundSweep> oneFrameSweep()
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	sweep->add(std::make_shared<SharedImage>(ImageDescriptor(5121, 8, 8)));
	auto tracking = std::make_unique<TrackingSequence>();
	tracking->add(Eigen::Matrix4d::Identity());
	// The sweep takes over the sequence; the local pointer is empty after this line.
	sweep->addTracking(std::move(tracking));
	return sweep;
}

}    // namespace

// Compares the plug-in's menu table with the copy above, field by field.
TEST(PluginTables, TheMenuIsTheseFortyRows)
{
	const auto table = usAlgorithmTable();
	// This has to be an ASSERT: the loop indexes both tables with the same i, and a longer plug-in
	// table would otherwise read past the end of menu.
	ASSERT_EQ(table.size(), std::size(menu));
	for (std::size_t i = 0; i < table.size(); ++i)
	{
		// Puts the row's id into each failure message, since the comparisons below would otherwise
		// not say which row they belong to.
		SCOPED_TRACE(menu[i].shortId);
		EXPECT_EQ(table[i].shortId, menu[i].shortId);
		EXPECT_EQ(table[i].className, menu[i].className);
		EXPECT_EQ(table[i].menuPath, menu[i].menuPath);
		EXPECT_EQ(table[i].flags, menu[i].flags);
		EXPECT_EQ(table[i].isIo, menu[i].isIo);
		EXPECT_EQ(table[i].needsOpenCL, menu[i].needsOpenCL);
	}
}

// Checks the factory from two sides: from a class to its id, and from a row's id to the descriptor
// offered under it. The two counts at the end close the gap for ids that neither side asks about.
TEST(PluginTables, BuiltAlgorithmsAreOfferedUnderTheirRowsIdPathAndFlags)
{
	const USAlgorithmFactory factory;
	// The classes built so far, each under the id of its row.
	EXPECT_EQ(factory.algorithmId<ConvertToSweep>(), "US.ConvertToSweep");
	// The id follows the row's shortId and not the class name, so the "Algorithm" ending is absent
	// here.
	EXPECT_EQ(factory.algorithmId<FreehandUSFileIoAlgorithm>(), "US.FreehandUSFileIo");
	EXPECT_EQ(factory.algorithmId<FreehandUSFolderIoAlgorithm>(), "US.FreehandUSFolderIo");
	EXPECT_EQ(factory.algorithmId<GlSweepCompounding>(), "US.GlSweepCompounding");
	EXPECT_EQ(factory.algorithmId<LabelCompoundingAlgorithm>(), "US.LabelCompounding");
	EXPECT_EQ(factory.algorithmId<MergeSweepsAlgorithm>(), "US.MergeSweeps");
	EXPECT_EQ(factory.algorithmId<VolumeReslicingAlgorithm>(), "US.VolumeReslicing");
	EXPECT_EQ(factory.algorithmId<Geometry3DDetectionAlgorithm>(), "US.Geometry3DDetection");
	EXPECT_EQ(factory.algorithmId<GeometryDetectionAlgorithm>(), "US.GeometryDetection");
	EXPECT_EQ(factory.algorithmId<ExportCalibrationAlgorithm>(), "US.ExportCalibration");
	EXPECT_EQ(factory.algorithmId<ImportCalibrationAlgorithm>(), "US.ImportCalibration");
	// Here the id is the longer one on the data side: the class ends in DataIO, the id in Data.
	EXPECT_EQ(factory.algorithmId<SweepCalibrationDataIO>(), "US.SweepCalibrationData");
	EXPECT_EQ(factory.algorithmId<UltrasoundRegistrationAlgorithm>(), "US.UltrasoundRegistration");
	EXPECT_EQ(factory.algorithmId<SweepPointCorrAlgorithm>(), "US.SweepPointCorr");
	EXPECT_EQ(factory.algorithmId<ProbeDeformationAlgorithm>(), "US.ProbeDeformation");
	EXPECT_EQ(factory.algorithmId<SliceToVolumeRegistrationAlgorithm>(), "US.SliceToVolumeRegistration");
	// Ties the spelling used in the className columns to the real C++ types, for one class of each
	// of two kinds: file input and ordinary processing.
	EXPECT_EQ(bareName<FreehandUSFileIoAlgorithm>(), "FreehandUSFileIoAlgorithm");
	EXPECT_EQ(bareName<LabelCompoundingAlgorithm>(), "LabelCompoundingAlgorithm");

	// Counts the menu rows for which the factory has a descriptor.
	std::size_t offered = 0;
	for (const MenuRow& row : menu)
	{
		// The lookup gives an empty result for an unknown id. Such a row is skipped without a
		// message here and shows up only as a count below 40 at the end.
		const auto descriptor = factory.algorithmDescriptor(std::string("US.") + row.shortId);
		if (!descriptor)
			continue;
		SCOPED_TRACE(row.shortId);
		++offered;
		EXPECT_EQ(descriptor->name, row.menuPath);
		EXPECT_EQ(descriptor->flags, row.flags);
		EXPECT_EQ(descriptor->isIo, row.isIo);
	}
	// Catches the reverse error. With 40 rows found but 41 descriptors in the factory, the extra
	// one must sit under an id that the menu does not have.
	EXPECT_EQ(offered, factory.algorithmDescriptors().size()) << "an algorithm is offered under an id of no row";
	// Forty is the full length of menu, so no row may be left without a descriptor, the OpenCL one
	// included. The number is written out and has to change whenever a row is added or removed.
	EXPECT_EQ(offered, 40u);
}

// Works in three steps: the panel table is compared with the copy above, the factory's bindings
// are checked against the classes in that table, and then real algorithms are built and the panel
// made for each one is compared with the expected text.
TEST(PluginTables, PanelRowsAndTheBuiltPanels)
{
	const auto table = usControllerTable();
	// Stops the test on a length mismatch, because the loop below reads both tables with one
	// index.
	ASSERT_EQ(table.size(), std::size(panels));
	// Collects the table's class names for the check of the bindings. The transparent std::less<>
	// lets count() take other string types without first making a std::string.
	std::set<std::string, std::less<>> classes;
	for (std::size_t i = 0; i < table.size(); ++i)
	{
		SCOPED_TRACE(panels[i].first);
		EXPECT_EQ(table[i].algorithmClass, panels[i].first);
		EXPECT_EQ(table[i].panel, panels[i].second);
		classes.insert(std::string(table[i].algorithmClass));
	}
	// The panels for data are listed apart from those for algorithms, and their order counts: the
	// display comes first, the raw data second.
	EXPECT_EQ(usDataControllerNames().size(), 2u);
	EXPECT_EQ(usDataControllerNames()[0], "Ultrasound;Sweep Display");
	EXPECT_EQ(usDataControllerNames()[1], "Ultrasound;Ultrasound Raw Data");

	// A binding under a misspelt class would never be tried.
	for (const auto& [algorithmClass, matcher] : USAlgorithmControllerFactory::builtPanels())
	{
		// This looks in one direction only. A binding without a row fails, but a row without a
		// binding is accepted, as for BoneSegmentationBaseAlgorithm and
		// UltrasoundConeCalibrationAlgorithm, which are not among the algorithms built below.
		EXPECT_EQ(classes.count(algorithmClass), 1u) << algorithmClass << " is no class of the panel table";
	}

	// Each built algorithm gets the panel its row names.
	Talvoren::Test::guiApplication();
	const USAlgorithmControllerFactory factory;
	// Shared by many of the algorithms below, which receive it as a reference or raw pointer. It
	// is declared before them, and locals are destroyed in reverse order, so it outlives them;
	// keep new inputs above the algorithms that use them.
	auto sweep = oneFrameSweep();
	// The test never computes anything; it only asks which panel belongs to the object. Null
	// inputs are therefore enough for this constructor and for the reslicing below.
	ConvertToSweep convert(nullptr);
	FreehandUSFileIoAlgorithm fileIo;
	FreehandUSFolderIoAlgorithm folderIo;
	GlSweepCompounding compounding(*sweep);
	MergeSweepsAlgorithm merge({});
	VolumeReslicingAlgorithm reslicing(nullptr, nullptr);
	// Pairs an algorithm with its expected panel text, in the same notation as the panels table.
	// The pointer does not own: the objects live in the locals of this test.
	struct Built
	{
		Algorithm* algorithm;
		const char* panel;
	};
	// The later algorithms come from the algorithm factory, on inputs each accepts.
	auto ultrasoundVolume = std::make_unique<SharedImageSet>();
	ultrasoundVolume->add(std::make_shared<SharedImage>(
		std::static_pointer_cast<MemImage>(std::make_shared<TypedImage<uint8_t>>(ImageDescriptor(5121, 8, 8, 8, 1)))));
	// The volumes in this test are built much alike and are told apart by their modality:
	// Ultrasound here, Label for the tissue map and CT for the registration targets.
	ultrasoundVolume->setModality(Data::Ultrasound);
	auto tissueLabels = std::make_unique<SharedImageSet>();
	tissueLabels->add(std::make_shared<SharedImage>(
		std::static_pointer_cast<MemImage>(std::make_shared<TypedImage<uint8_t>>(ImageDescriptor(5121, 8, 8, 8, 1)))));
	tissueLabels->setModality(Data::Label);
	// The label map carries this component besides its modality. It serves as input for the
	// acoustic properties and for the hybrid simulation.
	tissueLabels->components().add(std::make_unique<LabelDataComponent>());
	const USAlgorithmFactory algorithms;
	// Builds an algorithm as the application would, by id and data list. It takes a single input,
	// so algorithms that need two are constructed directly further down. An ASSERT cannot be used
	// in a lambda that returns a value, so an unknown id is recorded with EXPECT and gives a null
	// pointer, which the ASSERT lines after the calls then stop on.
	auto create = [&](const std::string& id, Data* input) {
		DataList inputs;
		inputs.add(input);
		const auto descriptor = algorithms.algorithmDescriptor(id);
		EXPECT_TRUE(descriptor) << id;
		return descriptor ? descriptor->create(inputs) : nullptr;
	};
	// A sweep of its own for scan conversion, marked as not yet scan-converted. Setting this on
	// the shared sweep would change the input of the other algorithms as well.
	auto scanlines = oneFrameSweep();
	auto metadata = std::make_unique<UltrasoundMetadata>();
	metadata->scanConverted = false;
	scanlines->components().add(std::move(metadata));
	const auto scanConversion = create("US.ScanConversion", scanlines.get());
	const auto scanConversion3d = create("US.ScanConversion3D", ultrasoundVolume.get());
	const auto duplicates = create("US.RemoveDuplicateFrames", sweep.get());
	const auto cropping = create("US.SweepCropping", sweep.get());
	const auto processing = create("US.SweepProcessing", sweep.get());
	const auto acoustic = create("US.AcousticProperties", tissueLabels.get());
	const auto geometry3d = create("US.Geometry3DDetection", ultrasoundVolume.get());
	// A set without a single image: the component alone is what the preset editor is given to work
	// on.
	auto presetsSet = std::make_unique<SharedImageSet>();
	presetsSet->components().add(std::make_unique<FrameGrabbingConfigComponent>());
	const auto presetsEditor = create("US.FrameGrabbingConfigEditor", presetsSet.get());
	ASSERT_TRUE(presetsEditor);
	// Several results are checked at once, before the array below takes their raw pointers.
	ASSERT_TRUE(scanConversion && scanConversion3d && duplicates && cropping && processing && acoustic);
	ASSERT_TRUE(geometry3d);
	// Motion editing gets a separate sweep, so whatever it does to its input cannot reach the
	// shared one.
	auto motionSweep = oneFrameSweep();
	SweepMotion motion(*motionSweep);
	const auto detection = create("US.GeometryDetection", sweep.get());
	ASSERT_TRUE(detection);
	const auto clipProcessing = create("US.ProcessUltrasoundClip", sweep.get());
	ASSERT_TRUE(clipProcessing);
	const auto frameGeometry = create("US.FrameGeometryProperties", sweep.get());
	ASSERT_TRUE(frameGeometry);
	const auto sweepToMesh = create("US.SweepToMesh", sweep.get());
	const auto wireframe = create("US.SweepWireframe", sweep.get());
	const auto boneSegmentation = create("US.BoneSegmentation", sweep.get());
	ASSERT_TRUE(sweepToMesh && wireframe);
	const auto hybrid = create("US.UltrasoundSimulationHybrid", tissueLabels.get());
	ASSERT_TRUE(hybrid);
	// From here on most algorithms are constructed directly, because they take two data sets or
	// none, or are given as a class rather than by menu id.
	SweepPointCorrAlgorithm landmarks(*sweep, *ultrasoundVolume);
	SweepGlobalInitAlgorithm globalInit(*sweep, *ultrasoundVolume);
	SyntheticUltrasoundSweepAlgorithm synthetic;
	UltrasoundSimulation simulation(ultrasoundVolume.get(), nullptr);
	auto propertiesSweep = oneFrameSweep();
	SweepPropertiesAlgorithm sweepProperties({propertiesSweep.get()});
	// This class has no menu row, so there is no id under which create could find it. It still has
	// a panel row, and it shares its input with the sweep properties above.
	TrackedSharedImageSetPropertiesAlgorithm trackedProperties({propertiesSweep.get()});
	SweepCalibrationDataIO calibrationFile;
	ImportCalibrationAlgorithm importCalibration({sweep.get()});
	ExportCalibrationAlgorithm exportCalibration(*sweep);
	auto crossing = oneFrameSweep();
	UltrasoundCalibration imageCalibration(sweep.get(), crossing.get());
	auto needleSweep = oneFrameSweep();
	// Adds a second sequence, named "needle", after the unnamed one that oneFrameSweep put in. The
	// needle calibration is thus built on a sweep with two tracking streams.
	needleSweep->addTracking(std::make_unique<TrackingSequence>("needle"));
	NeedleSweepCalibrationAlgorithm needleCalibration(*needleSweep);
	// A CT volume with float voxels, used for the probe deformation and the slice registration.
	// The two registrations below use a second CT volume with uint8_t voxels. The first descriptor
	// argument goes with the element type, 5126 with float and 5121 with uint8_t, so change both
	// together.
	auto ct = std::make_unique<SharedImageSet>();
	ct->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(std::make_shared<TypedImage<float>>(ImageDescriptor(5126, 8, 8, 8, 1)))));
	ct->setModality(Data::CT);
	ProbeDeformationAlgorithm probeDeformation(*ct, sweep.get());
	SliceToVolumeRegistrationAlgorithm sliceToVolume(ct.get(), sweep.get());
	auto ctVolume = std::make_unique<SharedImageSet>();
	ctVolume->add(std::make_shared<SharedImage>(
		std::static_pointer_cast<MemImage>(std::make_shared<TypedImage<uint8_t>>(ImageDescriptor(5121, 8, 8, 8, 1)))));
	ctVolume->setModality(Data::CT);
	UltrasoundRegistrationAlgorithm registration(*sweep, *ctVolume);
	UltrasoundDISARegistrationAlgorithm learnedFeatures(*sweep, *ctVolume, nullptr);
	// The expected texts are typed again and not looked up in panels, so a changed row has to be
	// edited in both places. The list holds 36 algorithms; with the wireframe that makes 37, which
	// must equal the number of bindings. A newly bound panel therefore fails the test until an
	// algorithm for it is added here.
	const Built built[] = {
		{&convert, "Default (false, true)"},
		{&fileIo, "Io (false, false)"},
		{&folderIo, "Io (false, false)"},
		{&compounding, "SweepCompoundingController"},
		{&merge, "Default (false, false)"},
		{&reslicing, "Default (false, false)"},
		{scanConversion.get(), "Default (false, false)"},
		{scanConversion3d.get(), "Default (false, false)"},
		{duplicates.get(), "Default (false, true)"},
		{cropping.get(), "Default (false, true)"},
		{processing.get(), "SweepProcessingController"},
		{acoustic.get(), "SetAcousticParameterController"},
		{geometry3d.get(), "Default (false, false)"},
		{presetsEditor.get(), "FrameGrabbingConfigEditorController"},
		{&motion, "SweepMotionController"},
		{detection.get(), "GeometryDetectionController"},
		{clipProcessing.get(), "ProcessUltrasoundClipController"},
		{frameGeometry.get(), "FrameGeometryPropertiesController"},
		{sweepToMesh.get(), "Default (false, false)"},
		{hybrid.get(), "UltrasoundSimulationHybridController"},
		{&synthetic, "SyntheticUltrasoundSweepController"},
		{&simulation, "UltrasoundSimulationController"},
		{&sweepProperties, "SweepProperties"},
		{&trackedProperties, "SweepTrackingProperties"},
		{&calibrationFile, "Io (false, true)"},
		{&importCalibration, "ImportCalibrationController"},
		{&exportCalibration, "ExportCalibrationController"},
		{&imageCalibration, "UltrasoundCalibrationController"},
		{&needleCalibration, "NeedleSweepCalibrationController"},
		{boneSegmentation.get(), "BoneSegmentationController"},
		{&landmarks, "SweepPointCorrController"},
		{&globalInit, "SweepGlobalInitController"},
		{&probeDeformation, "ProbeDeformationController"},
		{&sliceToVolume, "SliceToVolumeRegistrationController"},
		{&registration, "UltrasoundRegistrationController"},
		{&learnedFeatures, "UltrasoundDISARegistrationController"},
	};
	// The wireframe panel derives from the generic one: checked by its class below.
	EXPECT_EQ(std::size(built) + 1, USAlgorithmControllerFactory::builtPanels().size());
	{
		// The cast gives null for a missing panel as well as for one of another class, so one
		// check covers both. The extra braces destroy this panel before the loop makes the others.
		const auto panel = factory.create(wireframe.get());
		EXPECT_TRUE(dynamic_cast<SweepWireframeController*>(panel.get()));
	}
	for (const Built& b : built)
	{
		SCOPED_TRACE(b.panel);
		// The panel is released at the end of each pass, while its algorithm is still alive.
		const auto panel = factory.create(b.algorithm);
		ASSERT_NE(panel, nullptr);
		// The panel has to work on the very object it was made for, so the addresses are compared.
		EXPECT_EQ(panel->algorithm(), b.algorithm);
		// Rebuilt from the live panel in the table's notation. An IoController with liveUpdate
		// false and closesAfterCompute true becomes "Io (false, true)", which is what the
		// calibration file row expects.
		std::string kind;
		// A panel of its own may derive from the generic one: the exact class decides.
		const AlgorithmController& panelObject = *panel;
		// Applied to a reference, typeid yields the class the object really has, not the declared
		// base class. A dynamic_cast alone would also accept a class derived from one of the
		// generic controllers and describe it by its flags.
		const std::type_info& type = typeid(panelObject);
		if (type != typeid(IoController) && type != typeid(DefaultAlgorithmController))
		{
			kind = Platform::demangleTypeName(type);
			// Cuts after the last colon, so Talvoren::US::SweepMotionController would become
			// SweepMotionController; without a colon the name stays whole.
			kind = kind.substr(kind.rfind(':') == std::string::npos ? 0 : kind.rfind(':') + 1);
		}
		else if (auto* io = dynamic_cast<IoController*>(panel.get()))
			kind = std::string("Io (") + (io->liveUpdate() ? "true" : "false") + ", " + (io->closesAfterCompute() ? "true" : "false") + ")";
		else if (auto* generic = dynamic_cast<DefaultAlgorithmController*>(panel.get()); generic && type == typeid(DefaultAlgorithmController))
			kind = std::string("Default (") + (generic->liveUpdate() ? "true" : "false") + ", " + (generic->closesAfterCompute() ? "true" : "false") + ")";
		else
		{
			// A panel of its own: its class.
			kind = Platform::demangleTypeName(type);
			kind = kind.substr(kind.rfind(':') == std::string::npos ? 0 : kind.rfind(':') + 1);
		}
		EXPECT_EQ(kind, b.panel);
	}
	// Label compounding has no row: no panel.
	SharedImageSet labelMaps;
	// The algorithm does have a menu row, so this pins down that the factory answers null for it
	// and does not fall back to a generic panel.
	LabelCompoundingAlgorithm labels(labelMaps, sweep.get(), nullptr);
	EXPECT_EQ(factory.create(&labels), nullptr);
}

// Holds the repository to exactly this list: each name must be present and deliver content, and
// the number of entries must match.
TEST(PluginTables, TheGpuProgramsTheBuiltCodeNeedsAreServedAndNothingElse)
{
	// Names are complete with their extension, since several programs differ in nothing else, such
	// as ScanConversion3D.comp, .frag and .glh. Being a set, it counts a name entered twice only
	// once, which the size comparison at the end relies on.
	const std::set<std::string> required = {
		"FanMask.glh",
		"ProbeDeformation.glh",
		"ProbeDeformationDistImg.glh",
		"ScanConversion3D.comp",
		"ScanConversion3D.frag",
		"ScanConversion3D.glh",
		"ScanConversion3DInverse.comp",
		"ScanConversion3DInverse.frag",
		"ScanConversionForward.frag",
		"ScanConversionInverse.frag",
		"ScanConversionSampling.glh",
		"ScanConversionConvexGeometricTransform.glh",
		"ScanConversionLinearGeometricTransform.glh",
		"ScanConversionSectorGeometricTransform.glh",
		"SweepReconBackward.frag",
		"SweepReconOrthogonal.frag",
		"SweepReconOrthogonal.vert",
		"SweepReconParallel.vert",
		"SweepReconParallelDist.frag",
		"SweepReconParallelInterp.frag",
		"VolumeReslicing.frag",
		"SkinDistanceModel.glh",
		"SweepStretchDeformation.glh",
		"SweepStretchDeformationDistanceVolume.glh",
		"UltrasoundExtraction.frag",
		"UltrasoundSimulation.frag",
		"UltrasoundVolumeSampling.glh",
		"RayTracing.cl",
		"UltrasoundSimulationCardiac.frag",
		"Sweep3D.vert",
		"Sweep3D.frag",
		"SliceRendererSweepSharpen.frag",
		"SweepReconDisplay.frag",
	};
	Repository_TalvorenUS programs;
	// The global registry is handed the address of a local object, so it must be taken out again
	// before the test returns. Use only EXPECT between here and removeRepository: a failing ASSERT
	// would leave the function early and the registry with a dangling pointer.
	Resource::addRepository(&programs);
	for (const std::string& name : required)
	{
		EXPECT_TRUE(programs.contains(name)) << name;
		// The repository itself knows the bare name, while the global lookup needs the
		// "TalvorenUS/" prefix. Both ways are tried, and an entry with no bytes counts as missing.
		const auto served = Resource::get("TalvorenUS/" + name);
		EXPECT_TRUE(served && served->size() > 0) << name;
	}
	Resource::removeRepository(&programs);
	// All 33 names were looked up above, so an equal count leaves no room for another entry. With
	// 34 entries, one of them would have to be off the list.
	EXPECT_EQ(programs.numEntries(), required.size()) << "a program is served under a name that is not on the list";
}

// Searches the documentation page for each registration that is still pending.
TEST(PluginTables, TheFactorysPendingRegistrationsAreWrittenDown)
{
	// Nothing in the code names them yet, so the page is where they are kept.
	std::ifstream in(Talvoren::Test::sourcePath() / "docs/plugin.md");
	// Reads the whole file into one string. The extra parentheses around the first iterator are
	// needed, because without them the line would declare a function.
	const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	// A file that cannot be opened also gives an empty string, so a wrong path stops here instead
	// of reporting each name as missing.
	ASSERT_FALSE(page.empty());
	// Where quotes are part of the search text, the page must have them too. They keep
	// "FrameGrabbingConfigComponent" from being found inside
	// "UltrasoundFrameGrabbingConfigComponent", since the opening quote has to stand directly
	// before the F.
	for (const char* name : {"\"FrameGrabbingConfigComponent\"", "\"AcousticParametersDataComponent\"", "\"UltrasoundFrameGrabbingConfigComponent\"",
			 "registerPointCorrespondenceSupport(3)", "PointsStorageComponent", "\"GlProbeDeformation\"", "SweepTalvorenFilePlugin"})
		EXPECT_NE(page.find(name), std::string::npos) << name << " is missing from docs/plugin.md";
}

// Guards an absence: no offered id and no table row may mention the raw data algorithm, while its
// panel stays in the list of data panels.
TEST(PluginTables, TheRawDataAlgorithmIsReachedThroughItsPanelNotTheMenu)
{
	const USAlgorithmFactory factory;
	for (const auto& descriptor : factory.algorithmDescriptors())
	{
		// Searches the whole id, so "RawData" is caught at any position, but only in this spelling
		// and case.
		EXPECT_EQ(descriptor.id.find("RawData"), std::string::npos) << descriptor.id;
	}
	for (const USAlgorithmRow& row : usAlgorithmTable())
	{
		// Looks at the class column, so a row that hides the class behind a different id is found
		// as well.
		EXPECT_EQ(row.className.find("RawData"), std::string_view::npos) << row.className;
	}
	// The other half of the rule: without this entry the two loops would also pass if the raw data
	// panel were gone altogether.
	EXPECT_EQ(usDataControllerNames()[1], "Ultrasound;Ultrasound Raw Data");
}
