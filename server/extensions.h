#pragma once
// WebSocket compression extensions: "permessage-deflate" (RFC 7692) and the older
// per-frame "x-webkit-deflate-frame". Negotiation at the handshake, RSV1 marking and
// the payload transformations used by the frame reader and writer. Context takeover
// is emulated: each message starts a new raw deflate stream primed with the last
// 32768 bytes of plain text that went the same direction.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/deflate_stream.h"
#include "server/ws_types.h"

// Default bound of one decompressed message; past it reading fails with 1009.
inline constexpr std::size_t kDefaultMaxMessageSize = 16 * 1024 * 1024;

class TqvrWSExtension_Base {
public:
  virtual ~TqvrWSExtension_Base() = default;

  bool Enabled = false;  // may be negotiated
  bool Active() const { return FActive; }
  void SetActive(bool Value) { FActive = Value; }
  TwsApplicationMode Mode = TwsApplicationMode::appNone;
  bool MessageCompressed() const { return FMessageCompressed; }

  // Copies the settings; Active, the histories and the response value stay.
  virtual void Assign(const TqvrWSExtension_Base& Source);
  // "Sec-WebSocket-Extensions: " followed by the response value.
  virtual std::string GetHeaderExtension() const;
  // One offered extension; True when accepted. The base accepts nothing.
  virtual bool DecodeExtension(std::string_view aExtension);
  // Notes RSV1 of the first header byte of a received data message.
  virtual void DecodeHeader(std::uint8_t aByte);
  // Marks the first header byte of an outgoing data frame.
  virtual void EncodeHeader(std::uint8_t& aByte);
  virtual std::string GetName() const = 0;

  // Compresses a payload in place (the name is historical). Final: the payload ends
  // its message (the trailing 0x00 0x00 0xFF 0xFF is dropped); otherwise it stays so
  // that the next piece of the same message continues the stream. False on a zlib error.
  bool InflateFrame(std::string& Payload, bool Final = true);
  // Decompresses a whole received message in place (the name is historical). False on
  // a zlib error; TooBig set when the output would pass MaxOut.
  bool DeflateFrame(std::string& Payload, std::size_t MaxOut, bool& TooBig);

  // Incremental form of DeflateFrame, one frame's payload at a time: the first call of
  // a message opens the stream, Final closes it and extends the history. Output is
  // appended to Out, which may not pass MaxOut bytes.
  TqvrRawInflater::TResult ReadPiece(std::string_view In, bool Final, std::string& Out, std::size_t MaxOut);

  const std::string& CompressHistory() const { return FCompressHistory; }
  const std::string& DecompressHistory() const { return FDecompressHistory; }

protected:
  // zlib settings of each direction, by extension.
  virtual int CompressLevel() const = 0;
  virtual int CompressWindowBits() const = 0;
  virtual int CompressMemLevel() const = 0;
  virtual bool CompressTakeOver() const = 0;
  virtual int DecompressWindowBits() const = 0;
  virtual bool DecompressTakeOver() const = 0;
  // deflate-frame ends every frame with a sync flush; permessage-deflate only the message.
  virtual bool FlushPerFrame() const = 0;

  static void CheckWindowBits(int Value);

  bool FActive = false;
  bool FMessageCompressed = false;
  std::string FHeader;  // response value
  std::string FCompressHistory, FDecompressHistory;
  TqvrRawInflater FInflater;
  std::string FReadPlain;  // plain text of the message being read, for the history
};

class TqvrWSExtension_PerMessage_Deflate : public TqvrWSExtension_Base {
public:
  int ServerMaxWindowBits() const { return FServerMaxWindowBits; }
  void SetServerMaxWindowBits(int Value);  // 8 to 15, else "Invalid Value for WindowBits %d"
  int ClientMaxWindowBits() const { return FClientMaxWindowBits; }
  void SetClientMaxWindowBits(int Value);
  bool ServerNoContextTakeOver = false;
  bool ClientNoContextTakeOver = false;
  int MemLevel = 9;

  void Assign(const TqvrWSExtension_Base& Source) override;
  bool DecodeExtension(std::string_view aExtension) override;
  std::string GetName() const override { return "permessage-deflate"; }

protected:
  int CompressLevel() const override { return 1; }
  int CompressWindowBits() const override { return FServerMaxWindowBits; }
  int CompressMemLevel() const override { return MemLevel; }
  bool CompressTakeOver() const override { return !ServerNoContextTakeOver; }
  int DecompressWindowBits() const override { return FClientMaxWindowBits; }
  bool DecompressTakeOver() const override { return !ClientNoContextTakeOver; }
  bool FlushPerFrame() const override { return false; }

private:
  int FServerMaxWindowBits = 15;
  int FClientMaxWindowBits = 15;
};

class TqvrWSExtension_DeflateFrame : public TqvrWSExtension_Base {
public:
  int WindowBits() const { return FWindowBits; }
  void SetWindowBits(int Value);  // 8 to 15, else "Invalid Value for WindowBits %d"

  void Assign(const TqvrWSExtension_Base& Source) override;
  bool DecodeExtension(std::string_view aExtension) override;
  std::string GetName() const override { return "x-webkit-deflate-frame"; }

protected:
  int CompressLevel() const override { return -1; }  // zlib's default level
  int CompressWindowBits() const override { return FWindowBits; }
  int CompressMemLevel() const override { return 1; }
  bool CompressTakeOver() const override { return true; }
  int DecompressWindowBits() const override { return FWindowBits; }
  bool DecompressTakeOver() const override { return true; }
  bool FlushPerFrame() const override { return true; }

private:
  int FWindowBits = 15;
};

// Per-connection compression state: the server owns one with the configured settings
// and every connection gets its own copy (Assign) at accept. Not thread-safe: reading
// runs on the connection's thread, writing under the connection's write lock.
class TqvrWSExtensions {
public:
  TqvrWSExtension_PerMessage_Deflate PerMessage_Deflate;
  TqvrWSExtension_DeflateFrame DeflateFrame;
  // Bound of one decompressed message (ReadStream, ReadPiece callers).
  std::size_t MaxMessageSize = kDefaultMaxMessageSize;

  TwsApplicationMode Mode() const { return FMode; }
  void SetMode(TwsApplicationMode Value);
  bool ExtensionNegotiated() const { return FExtensionNegotiated; }
  // Either extension is Active.
  bool Compression() const { return PerMessage_Deflate.Active() || DeflateFrame.Active(); }
  // Names of the active extensions, "permessage-deflate" first.
  std::vector<std::string> List() const;

  void Assign(const TqvrWSExtensions& Source);

  // Handshake: negotiate from the request's "Sec-WebSocket-Extensions" value. Throws
  // TqvrWSException "Invalid Value for WindowBits %d" for a bad window parameter.
  void DecodeExtensions(std::string_view aExtensions);
  // Handshake: the response lines of the active extensions, in order.
  std::vector<std::string> HeaderLines() const;
  void WriteHeader(std::vector<std::string>& aHeader) const;

  // Reader: RSV1 of the first header byte of a received data message.
  void DecodeHeader(std::uint8_t aByte);
  // True when the message being read was compressed by the peer.
  bool MessageCompressed() const;
  // Writer: sets RSV1 (0x40) on a data frame's first byte. permessage-deflate marks only
  // the first frame of a message (RFC 7692 section 6.1); deflate-frame marks every frame.
  void EncodeHeader(std::uint8_t& aByte, bool Continuation = false) const;
  // Restores a whole received message in place. Throws TqvrWSException
  // "Error Deflating Frame." on a zlib error, and "Message too big" with 1009 when the
  // output would pass MaxMessageSize.
  void ReadStream(std::string& aStream);
  // Reader, one frame at a time: appends the frame's plain text to Out (bounded by
  // MaxOut). Throws as ReadStream.
  void ReadPiece(std::string_view In, bool Final, std::string& Out, std::size_t MaxOut);
  // Compresses an outgoing payload in place; throws "Error Inflating Frame.".
  void WriteStream(std::string& aStream, bool Final = true);

private:
  TqvrWSExtension_Base* ActiveExtension();
  const TqvrWSExtension_Base* ActiveExtension() const;

  TwsApplicationMode FMode = TwsApplicationMode::appNone;
  bool FExtensionNegotiated = false;
};
