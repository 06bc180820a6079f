#pragma once

#include <Eigen/Core>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Talvoren {
class GlImage;
}

namespace Talvoren::GL {

class AbstractInclude;
class Sampler;
class ShaderStorageBuffer;

/// When a change to a program's defines or includes is compiled.
enum Compilation : int
{
	NoCompilation = 0,      ///< only recorded; compile() builds it
	CompileNow = 1,         ///< built at once; the call reports whether that worked
	CompileOnEnable = 2,    ///< built by the next enable()
};

/// A GPU program built from resource names: vertex and fragment, or compute.
///
/// Each stage's text is found through ShaderSources; `#include "name"` lines
/// are resolved the same way, the defines go after the `#version` line, and
/// abstract includes (masks, transforms, deformations) are inserted before the
/// stage's own text with their defines. A stage that does not compile leaves
/// the program uncompiled, with a message naming the resource and carrying the
/// driver's words (errorMessage(), and the log at level 4).
///
/// Uniforms are set without enabling the program. Textures, images and storage
/// buffers each get a unit of their own per name, counted from 0 in the order
/// the names are first used.
class Program
{
public:
	enum class Stage
	{
		Vertex,
		Fragment,
		Compute,
	};

	Program(std::vector<std::pair<Stage, std::string>> stages, const std::string& defines = {}, int compilation = CompileNow);
	virtual ~Program();

	Program(const Program&) = delete;
	Program& operator=(const Program&) = delete;

	/// A vertex and fragment program; null (and the error logged) when it cannot be compiled now.
	static std::unique_ptr<Program> createVertexFragment(const std::string& vertexName, const std::string& fragmentName,
	                                                     const std::string& defines = {}, int compilation = CompileNow);
	/// A compute program; null (and the error logged) when it cannot be compiled now.
	static std::unique_ptr<Program> createCompute(const std::string& name, const std::string& defines = {}, int compilation = CompileNow);

	/// Builds the program from its current texts, defines and includes.
	bool compile();
	bool isCompiled() const { return m_compiled; }
	/// Why the last compile() failed (empty after a success).
	const std::string& errorMessage() const { return m_error; }
	/// "vertex + fragment" resource names, for messages.
	std::string name() const;
	unsigned id() const { return m_id; }

	/// Makes the program current, building it first when a change waits.
	/// False (nothing made current) when it cannot be built.
	bool enable();
	static void disable();

	const std::string& defines() const { return m_defines; }
	virtual bool setDefines(const std::string& defines, int compilation = CompileNow);

	/// Links an include into every stage. The include must outlive its use here.
	/// With CompileNow the result is whether the program compiled.
	bool addAbstractIncludeDefinition(const AbstractInclude& include, int compilation = CompileNow);
	bool removeAbstractIncludeDefinition(const AbstractInclude& include, int compilation = CompileNow);
	bool hasAbstractIncludeDefinition(const AbstractInclude& include) const;
	const std::vector<const AbstractInclude*>& abstractIncludes() const { return m_includes; }

	/// Stage names, defines and include fingerprints: equal for programs built from the same text.
	std::string fingerprint() const;

	/// The text the driver received for a stage at the last compile.
	std::string assembledSource(Stage stage) const;

	// Uniforms. False when the program has no active uniform of that name;
	// double values go to float uniforms as float and to double uniforms as double.
	bool setArgument(const std::string& name, bool value);
	bool setArgument(const std::string& name, int value);
	bool setArgument(const std::string& name, unsigned value);
	bool setArgument(const std::string& name, float value);
	bool setArgument(const std::string& name, double value);
	bool setArgument(const std::string& name, const Eigen::Vector2f& value);
	bool setArgument(const std::string& name, const Eigen::Vector2d& value);
	bool setArgument(const std::string& name, const Eigen::Vector2i& value);
	bool setArgument(const std::string& name, const Eigen::Vector3f& value);
	bool setArgument(const std::string& name, const Eigen::Vector3d& value);
	bool setArgument(const std::string& name, const Eigen::Vector3i& value);
	bool setArgument(const std::string& name, const Eigen::Vector4f& value);
	bool setArgument(const std::string& name, const Eigen::Vector4d& value);
	bool setArgument(const std::string& name, const Eigen::Vector4i& value);
	bool setArgument(const std::string& name, const Eigen::Matrix3f& value);
	bool setArgument(const std::string& name, const Eigen::Matrix3d& value);
	bool setArgument(const std::string& name, const Eigen::Matrix4f& value);
	bool setArgument(const std::string& name, const Eigen::Matrix4d& value);
	bool setArgument(const std::string& name, const std::vector<float>& values);
	/// A sampler uniform: binds the image's texture (and the sampler, when
	/// given) to the uniform's texture unit. A null image unbinds it.
	bool setArgument(const std::string& name, const GlImage* image, const Sampler* sampler = nullptr);

	/// An image uniform for load and store: `access` is GL_READ_ONLY,
	/// GL_WRITE_ONLY or GL_READ_WRITE; layer -1 binds every layer.
	/// Throws std::invalid_argument for images whose format cannot be bound so.
	bool bindImage(const std::string& name, const GlImage& image, unsigned access, int level = 0, int layer = -1);
	/// A shader storage block.
	bool bindBuffer(const std::string& blockName, const ShaderStorageBuffer& buffer);
	/// Releases the image units bound through this program, and with `textures` its texture units too.
	void unbindImages(bool textures = true);

	/// The texture unit of a sampler uniform set so far, or -1.
	int textureUnit(const std::string& name) const;

	/// Runs a compute program over groups x × y × z (enables it first).
	/// Throws std::runtime_error when the program is not a compiled compute program.
	void dispatch(unsigned x, unsigned y = 1, unsigned z = 1);

	/// The location of an active uniform, or -1.
	int uniformLocation(const std::string& name) const;

private:
	struct Uniform
	{
		int location = -1;
		unsigned type = 0;
	};

	const Uniform* uniform(const std::string& name) const;
	bool changed(int compilation);
	void readUniforms();
	int unitFor(std::map<std::string, int>& units, const std::string& name);

	std::vector<std::pair<Stage, std::string>> m_stages;
	std::string m_defines;
	std::vector<const AbstractInclude*> m_includes;
	std::map<Stage, std::string> m_assembled;
	std::map<std::string, Uniform> m_uniforms;
	std::map<std::string, int> m_textureUnits;
	std::map<std::string, int> m_imageUnits;
	std::map<std::string, int> m_bufferBindings;
	std::vector<int> m_boundTextureUnits;
	std::vector<int> m_boundImageUnits;
	unsigned m_id = 0;
	bool m_compiled = false;
	bool m_pending = true;
	std::string m_error;
};

/// Orders memory writes of shaders before later reads (glMemoryBarrier; all kinds by default).
void memoryBarrier(unsigned bits = 0xFFFFFFFFu);

}    // namespace Talvoren::GL
