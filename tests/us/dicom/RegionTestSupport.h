/*
 * Gives tests a registry with known content and reads back, as optionals, what the extension
 * stored on a loaded set. Clearing before and after each test keeps registrations from leaking
 * between tests.
 */
#pragma once

#include "sdk/dicom/IOD_Registry.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/dicom/UltrasoundROIExtension.h"

#include <gtest/gtest.h>

#include <optional>

namespace Talvoren::Test {

/// A test during which the DICOM registry holds only the region extension.
class WithRegionExtension : public ::testing::Test
{
protected:
	void SetUp() override
	{
		Dicom::IOD_Registry::clear();
		Dicom::IOD_Registry::registerDefaultExtension(std::make_unique<Dicom::UltrasoundROIExtension>());
	}
	void TearDown() override { Dicom::IOD_Registry::clear(); }
};

// An empty result means the property is absent; an ROI of zeros comes back as a value.
inline std::optional<Eigen::Vector4i> dicomRoi(const SharedImageSet& set)
{
	Eigen::Vector4i v;
	if (!set.properties().param("dicomRoi", v))
		return std::nullopt;
	return v;
}

inline std::optional<Eigen::Vector2i> referencePixel(const SharedImageSet& set)
{
	Eigen::Vector2i v;
	if (!set.properties().param("UltrasoundReferencePixel", v))
		return std::nullopt;
	return v;
}

}    // namespace Talvoren::Test
