/*
 * Stores and restores the origin texts of an image set through one list of key and field pairs, so
 * both directions use the same keys. A new field has to be added to that list, or it is lost on
 * the way.
 */
#include "sdk/dicom/ImageInfoDataComponent.h"

#include "sdk/core/Properties.h"

#include <utility>

namespace Talvoren::Dicom {

namespace {

// `Self` deduces to the const or the plain class, so one list serves writing and reading.
template <typename Self, typename F>
void forEachField(Self& self, F&& f)
{
	f("patientName", self.patientName);
	f("patientId", self.patientId);
	f("studyDescription", self.studyDescription);
	f("studyDate", self.studyDate);
	f("seriesDescription", self.seriesDescription);
	f("seriesInstanceUid", self.seriesInstanceUid);
	f("sopInstanceUid", self.sopInstanceUid);
	f("sopClassUid", self.sopClassUid);
	f("modality", self.modality);
	f("manufacturer", self.manufacturer);
	f("modelName", self.modelName);
}

}    // namespace

void ImageInfoDataComponent::configure(const Properties* properties)
{
	if (!properties)
		return;
	// A key that is absent leaves its field unchanged.
	forEachField(*this, [&](const char* key, std::string& value) {
		if (auto text = properties->paramText(key))
			value = *text;
	});
}

void ImageInfoDataComponent::configuration(Properties* properties) const
{
	if (!properties)
		return;
	forEachField(*this, [&](const char* key, const std::string& value) { properties->setParamText(key, value); });
}

}    // namespace Talvoren::Dicom
