#pragma once

#include "sdk/lib/Algorithm.h"

#include <string>
#include <vector>

namespace Talvoren {

/// An algorithm that reads data from or writes data to a location on disk:
/// a file or a folder, given under the setting "location".
///
/// Its virtual operations follow those of Algorithm in this order: `ioMode`,
/// `supportedFileExtensions`, `suggestedSaveFileName`, `canLoad`, `fail`,
/// `supportedLocations`, `setLocation`, `location`.
class IoAlgorithm : public Algorithm
{
public:
	enum Mode : int
	{
		Load = 0,
		Save = 1
	};

	enum LocationKind : int
	{
		AnyLocation = 0,
		SingleFile = 1,
		Folder = 2
	};

	IoAlgorithm(int mode, int locationKind);
	~IoAlgorithm() override;

	/// Reads "location" first; derived classes read their keys after calling this.
	void configure(const Properties* properties) override;
	/// Writes "location" first, then the registered parameters.
	void configuration(Properties* properties) const override;

	virtual int ioMode() const { return m_mode; }
	/// Extensions of the files this algorithm handles, lower case, without the dot ("mha").
	virtual std::vector<std::string> supportedFileExtensions() const { return {}; }
	/// A file name to offer a user who saves: the name of the first selected
	/// data object (characters a file name cannot hold replaced by "_") with the
	/// first supported extension; empty when loading or when there is nothing
	/// to name it after.
	virtual std::string suggestedSaveFileName() const;
	/// Whether a location could be read: a file of a supported extension (any
	/// extension when none are listed) or a folder, as the location kind says.
	virtual bool canLoad(const std::string& path) const;
	/// Whether the last `compute` failed.
	virtual bool fail() const;
	virtual int supportedLocations() const { return m_locationKind; }
	virtual void setLocation(const std::string& location) { m_location = location; }
	virtual std::string location() const { return m_location; }

	/// Applies the settings the user keeps for this kind of algorithm (the
	/// factory calls it on every new I/O algorithm): the global settings group
	/// `globalSettingsKey()`, without its "location". Nothing happens when no
	/// group is stored or the algorithm has no factory id.
	void configureFromGlobalSettings();
	/// "IoAlgorithm/" and the registered id; empty without a factory id.
	std::string globalSettingsKey() const;

	/// True when the file name ends in "." and one of the extensions, in any letter case.
	static bool hasExtension(const std::string& path, const std::vector<std::string>& extensions);

private:
	int m_mode;
	int m_locationKind;
	std::string m_location;
};

}    // namespace Talvoren
