#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

namespace Talvoren::Filesystem {

class File;

/// A file-system path as the platform passes it around: a thin value type over
/// std::filesystem::path with the questions callers ask of a path.
///
/// Trailing separators are dropped on construction ("data/" is "data"), so the
/// file name of a folder path is the folder's name.
class Path
{
public:
	Path() = default;
	Path(std::string path);
	Path(const char* path);
	Path(std::string_view path);
	Path(const std::filesystem::path& path);

	const std::string& str() const { return m_text; }
	const char* c_str() const { return m_text.c_str(); }
	std::filesystem::path stdPath() const { return std::filesystem::path(m_text); }
	bool isEmpty() const { return m_text.empty(); }
	bool isAbsolute() const;

	/// The last component: "scan.tar.gz" for "/data/scan.tar.gz".
	std::string fileName() const;
	/// The part of the file name after its last dot, without the dot ("gz");
	/// empty when there is none. A leading dot alone (".config") is no extension.
	std::string extension() const;
	/// The file name without its extension ("scan.tar").
	std::string baseName() const;
	/// The path without its last component; empty for a bare file name.
	Path parent() const;
	/// This path with its extension replaced (`extension` without the dot; empty removes it).
	Path withExtension(std::string_view extension) const;

	/// Appends a component; an absolute `other` replaces this path.
	Path join(const Path& other) const;
	Path operator/(const Path& other) const { return join(other); }

	/// Lexically normalised ("a/./b/../c" is "a/c").
	Path normalized() const;
	/// Absolute, relative to the current working folder when relative.
	Path absolute() const;

	bool exists() const;
	bool isFile() const;
	bool isDirectory() const;
	/// The file at this path (which need not exist).
	File asFile() const;

	friend bool operator==(const Path& a, const Path& b) { return a.m_text == b.m_text; }
	friend auto operator<=>(const Path& a, const Path& b) { return a.m_text <=> b.m_text; }

private:
	std::string m_text;
};

std::ostream& operator<<(std::ostream& stream, const Path& path);

}    // namespace Talvoren::Filesystem
