/*
 * Handles the settings and path checks shared by algorithms that read or write a location on disk.
 * The location travels through the virtual setLocation and location, apart from the registered
 * parameters, so configureFromGlobalSettings can drop it and apply the rest through the same
 * configure call. Extension matching serves canLoad, and the first listed extension also completes
 * the suggested save name.
 */
#include "sdk/lib/IoAlgorithm.h"

#include "sdk/core/GlobalSettings.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace Talvoren {

IoAlgorithm::IoAlgorithm(int mode, int locationKind) : m_mode(mode), m_locationKind(locationKind)
{
	const char* what = locationKind == Folder ? "folder" : locationKind == SingleFile ? "file" : "file or folder";
	setSettingDescription("location", std::string("the ") + what + (mode == Save ? " written" : " read"));
}

IoAlgorithm::~IoAlgorithm() = default;

void IoAlgorithm::configure(const Properties* properties)
{
	if (!properties)
		return;
	std::string location;
	if (properties->param("location", location))
		setLocation(location);
	Algorithm::configure(properties);
}

void IoAlgorithm::configuration(Properties* properties) const
{
	if (!properties)
		return;
	properties->setParam("location", location());
	Algorithm::configuration(properties);
}

bool IoAlgorithm::hasExtension(const std::string& path, const std::vector<std::string>& extensions)
{
	std::string name = std::filesystem::path(path).filename().string();
	std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
	for (std::string extension : extensions)
	{
		std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return char(std::tolower(c)); });
		// Asks for at least one character before the dot: for "mha", "a.mha" passes (5 > 4) but
		// ".mha" does not (4 > 4). An extension may itself contain a dot, such as "nii.gz".
		if (name.size() > extension.size() + 1 && name.ends_with(extension) && name[name.size() - extension.size() - 1] == '.')
			return true;
	}
	return false;
}

bool IoAlgorithm::canLoad(const std::string& path) const
{
	// With an error code the file system queries return false on failure and do not throw.
	std::error_code ec;
	switch (supportedLocations())
	{
		case SingleFile:
			if (!std::filesystem::is_regular_file(path, ec))
				return false;
			break;
		case Folder:
			// A folder is accepted by its existence alone; the extensions are not consulted.
			return std::filesystem::is_directory(path, ec);
		default:
			if (!std::filesystem::exists(path, ec))
				return false;
	}
	const auto extensions = supportedFileExtensions();
	return extensions.empty() || hasExtension(path, extensions);
}

std::string IoAlgorithm::suggestedSaveFileName() const
{
	const auto extensions = supportedFileExtensions();
	const DataList& data = factoryInfo().data;
	if (ioMode() != Save || extensions.empty() || data.empty() || !data[0] || data[0]->name().empty())
		return {};
	std::string name = data[0]->name();
	// The cast in the test keeps bytes from 0x80 up, which a signed char would hold as negative
	// numbers and so lose to the control character check. "CT: a/b" with "mha" gives "CT_
	// a_b.mha".
	for (char& c : name)
		if (c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|' ||
			static_cast<unsigned char>(c) < 0x20)
			c = '_';
	return name + "." + extensions.front();
}

bool IoAlgorithm::fail() const
{
	return status() != Success && status() != Unknown;
}

std::string IoAlgorithm::globalSettingsKey() const
{
	return factoryInfo().id.empty() ? std::string() : "IoAlgorithm/" + factoryInfo().id;
}

void IoAlgorithm::configureFromGlobalSettings()
{
	const std::string key = globalSettingsKey();
	if (key.empty())
		return;
	std::optional<Properties> stored = GlobalSettings::group(key);
	if (!stored)
		return;
	// A remembered location must never redirect a load or a save.
	stored->removeParam("location");
	configure(&*stored);
}

}    // namespace Talvoren
