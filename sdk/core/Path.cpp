/*
 * Stores a path as plain text and answers questions by building a std::filesystem::path from it
 * for the moment. Results that are paths go back through the constructors, which all end in the
 * std::string one, so each of them loses its trailing slashes. The disk queries use the
 * std::error_code overloads, so a failed lookup reads as false instead of throwing.
 */
#include "sdk/core/Path.h"

#include "sdk/core/File.h"

#include <ostream>
#include <system_error>

namespace Talvoren::Filesystem {

namespace fs = std::filesystem;

namespace {

std::string withoutTrailingSeparators(std::string text)
{
	// The size test keeps the root: "/" stays "/", while "data//" becomes "data".
	while (text.size() > 1 && text.back() == '/')
		text.pop_back();
	return text;
}

}    // namespace

Path::Path(std::string path)
	: m_text(withoutTrailingSeparators(std::move(path)))
{
}

Path::Path(const char* path)
	: Path(std::string(path ? path : ""))
{
}

Path::Path(std::string_view path)
	: Path(std::string(path))
{
}

Path::Path(const fs::path& path)
	: Path(path.generic_string())
{
}

bool Path::isAbsolute() const
{
	return stdPath().is_absolute();
}

std::string Path::fileName() const
{
	return stdPath().filename().string();
}

std::string Path::extension() const
{
	std::string ext = stdPath().extension().string();
	if (!ext.empty() && ext.front() == '.')
		ext.erase(0, 1);
	return ext;
}

std::string Path::baseName() const
{
	return stdPath().stem().string();
}

Path Path::parent() const
{
	return Path(stdPath().parent_path());
}

Path Path::withExtension(std::string_view extension) const
{
	fs::path p = stdPath();
	// The dot is added here, so "scan.tar.gz" with "zip" gives "scan.tar.zip", and passing ".zip"
	// would leave two dots.
	if (extension.empty())
		p.replace_extension();
	else
		p.replace_extension(fs::path("." + std::string(extension)));
	return Path(p);
}

Path Path::join(const Path& other) const
{
	if (m_text.empty())
		return other;
	if (other.isEmpty())
		return *this;
	return Path(stdPath() / other.stdPath());
}

Path Path::normalized() const
{
	if (m_text.empty())
		return {};
	// lexically_normal turns "a/b/.." into "a/"; the constructor then makes it "a".
	return Path(stdPath().lexically_normal());
}

Path Path::absolute() const
{
	std::error_code error;
	fs::path p = fs::absolute(stdPath(), error);
	// When no absolute form can be had, the path comes back unchanged.
	return error ? *this : Path(p.lexically_normal());
}

bool Path::exists() const
{
	std::error_code error;
	return !m_text.empty() && fs::exists(stdPath(), error);
}

bool Path::isFile() const
{
	std::error_code error;
	return !m_text.empty() && fs::is_regular_file(stdPath(), error);
}

bool Path::isDirectory() const
{
	std::error_code error;
	return !m_text.empty() && fs::is_directory(stdPath(), error);
}

File Path::asFile() const
{
	return File(*this);
}

std::ostream& operator<<(std::ostream& stream, const Path& path)
{
	return stream << path.str();
}

}    // namespace Talvoren::Filesystem
