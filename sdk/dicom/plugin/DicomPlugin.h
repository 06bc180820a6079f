#pragma once

#include "sdk/lib/TalvorenLibPlugin.h"

namespace Talvoren::Dicom {

/// The platform plug-in "Talvoren.Dicom": makes DICOM files loadable
/// wherever data files are loaded (`.dcm`, and any file with "DICM" at
/// byte 128).
class DicomPlugin : public TalvorenLibPlugin
{
public:
	static const char* id() { return "Talvoren.Dicom"; }

	std::string author() const override { return "Talvoren Medical Imaging"; }
	std::string description() const override { return "Loads DICOM files through the platform's DICOM library"; }

protected:
	Status init() override;
};

}    // namespace Talvoren::Dicom
