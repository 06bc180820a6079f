#pragma once

namespace Talvoren {

class Properties;
class TalvorenFileInputStream;
class TalvorenFileOutputStream;

/// The binary form of a property tree inside a native data file: the block's
/// name and attributes, then every parameter (key, value, optional default,
/// kind, attributes) and every sub-block, recursively, all in order. Nothing
/// of the tree is lost, so components read back exactly what they wrote.
class TalvorenFileProperties
{
public:
	/// Deeper trees are refused on reading (a guard against damaged files).
	static constexpr int maximumDepth = 64;

	static bool write(const Properties& properties, TalvorenFileOutputStream& stream);
	/// Replaces the contents of `properties`; on failure the stream says why.
	static bool read(Properties& properties, TalvorenFileInputStream& stream);
};

}    // namespace Talvoren
