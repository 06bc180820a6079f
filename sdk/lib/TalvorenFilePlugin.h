#pragma once

#include <memory>
#include <mutex>

namespace Talvoren {

class Data;
class Properties;
class TalvorenFileInputStream;
class TalvorenFileOutputStream;

/// Reads and writes one family of block types of the native data file.
///
/// The file hands every block to the most recently added plug-in whose
/// `create` accepts its type, and every data object to the most recently
/// added plug-in whose `blockType` names one. For each block read, the file
/// calls, in this order and under the plug-in's lock: `beginBlockRead`,
/// `create`, `read`, `endBlockRead`, `loadCustomProperties` (with the
/// components stored for the object, an empty block when there are none)
/// and, for blocks stored bottom-up, `applyFlipToEnsureConsistency`.
///
/// Success is judged by the block's stream, not by the bool that `read` and
/// `write` return: a plug-in reports a damaged body with
/// `TalvorenFileInputStream::fail` (every read past the block fails by
/// itself). The bool results are advisory.
class TalvorenFilePlugin
{
public:
	/// Block-type bits shared by the platform's plug-ins.
	enum BlockTypeBits : unsigned
	{
		ImageSetBit = 4,        ///< the block holds an image set
		TrackedBit = 8,         ///< ... with tracking sequences
		UltrasoundBit = 16,     ///< ... that is an ultrasound sweep
		StoredBottomUpBit = 64, ///< frames were stored with their rows bottom-up
		TimestampsBit = 256     ///< frames carry timestamps
	};

	TalvorenFilePlugin() = default;
	TalvorenFilePlugin(const TalvorenFilePlugin&) = delete;
	TalvorenFilePlugin& operator=(const TalvorenFilePlugin&) = delete;
	virtual ~TalvorenFilePlugin();

	/// A new, empty data object for a block of this type, or null when the
	/// plug-in does not read the type. `formatVersion` is the file's format
	/// version (1 or later; 0 never occurs in a valid file).
	virtual std::unique_ptr<Data> create(unsigned blockType, int formatVersion) = 0;
	/// The block type under which the object is written, 0 when the plug-in does not write it.
	virtual unsigned blockType(const Data* data) = 0;
	/// Reads the block's body into the object that `create` made.
	virtual bool read(unsigned blockType, Data* data, TalvorenFileInputStream& stream) = 0;
	/// Frames the body: `beginBlockWrite`, `write`, `endBlockWrite`. Returns
	/// whether the stream is still sound.
	virtual bool save(const Data* data, TalvorenFileOutputStream& stream);
	/// Writes the block's body.
	virtual bool write(const Data* data, TalvorenFileOutputStream& stream) = 0;
	/// The data components to store after the block: a sub-block per
	/// persistent component of the object, named by its id, and for an image
	/// set a sub-block "ElementwiseDataComponentList" with one sub-block per
	/// frame holding that frame's components. Null when there is nothing to store.
	virtual std::unique_ptr<Properties> customPropertiesToSave(const Data* data);
	/// Creates the components stored in `block` through the data-component
	/// factory and adds them to the object (and its frames). Unknown ids are
	/// skipped with a warning. Returns false when a stored component could not be restored.
	virtual bool loadCustomProperties(Data* data, Properties* block);
	/// Turns frames that were stored bottom-up the right way round.
	virtual void applyFlipToEnsureConsistency(Data* data);

	virtual void beginBlockWrite(unsigned blockType) { setBlockType(blockType); }
	virtual void endBlockWrite() {}
	virtual void beginBlockRead(unsigned blockType) { setBlockType(blockType); }
	virtual void endBlockRead() {}
	virtual void setBlockType(unsigned blockType) { m_blockType = blockType; }
	unsigned currentBlockType() const { return m_blockType; }

	/// Held by the file while it runs one block through the plug-in, so that
	/// plug-ins with per-block state are never entered twice at once.
	std::recursive_mutex& mutex() { return m_mutex; }

protected:
	unsigned m_blockType = 0;

private:
	std::recursive_mutex m_mutex;
};

}    // namespace Talvoren
