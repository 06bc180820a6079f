#pragma once

#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/Loader.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"
#include "us/dicom/UltrasoundGEExtension.h"
#include "us/dicom/UltrasoundROIExtension.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

// The demo's GE file (the phantom's B-mode frames with tissue and IQ scan
// lines), written by the phantom tool for the raw-data tests.
namespace Talvoren::US::Test {

/// Writes `folder`/ge.dcm with three frames; a failure fails the calling test.
inline void writeGeFile(const std::filesystem::path& folder)
{
	const auto made = Talvoren::Test::runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"dicom-ge", folder.string(), "--frames", "3"});
	ASSERT_EQ(made.exitCode, 0) << made.err;
}

/// The file's B-mode set, loaded afresh with the two ultrasound extensions
/// (region, then GE raw data); null when it cannot be loaded.
inline std::unique_ptr<SharedImageSet> loadGeBmode(const std::filesystem::path& file)
{
	Dicom::IOD_Registry::clear();
	Dicom::IOD_Registry::registerDefaultExtension(std::make_unique<Dicom::UltrasoundROIExtension>());
	Dicom::IOD_Registry::registerDefaultExtension(std::make_unique<Dicom::UltrasoundGEExtension>());
	auto data = Dicom::Loader::load(file);
	Dicom::IOD_Registry::clear();
	return data ? data->extractFirstImage() : nullptr;
}

}    // namespace Talvoren::US::Test
