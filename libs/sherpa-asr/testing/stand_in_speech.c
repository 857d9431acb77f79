/* A library with every entry point of the speech runtime that reports the version it is built with. */
const char* SherpaOnnxGetVersionStr(void) { return REPORTED_VERSION; }
#define STUB(name) void name(void) {}
STUB(SherpaOnnxCreateOfflineRecognizer)
STUB(SherpaOnnxDestroyOfflineRecognizer)
STUB(SherpaOnnxCreateOfflineStream)
STUB(SherpaOnnxDestroyOfflineStream)
STUB(SherpaOnnxAcceptWaveformOffline)
STUB(SherpaOnnxDecodeOfflineStream)
STUB(SherpaOnnxGetOfflineStreamResult)
STUB(SherpaOnnxDestroyOfflineRecognizerResult)
STUB(SherpaOnnxCreateVoiceActivityDetector)
STUB(SherpaOnnxDestroyVoiceActivityDetector)
STUB(SherpaOnnxVoiceActivityDetectorAcceptWaveform)
STUB(SherpaOnnxVoiceActivityDetectorEmpty)
STUB(SherpaOnnxVoiceActivityDetectorPop)
STUB(SherpaOnnxVoiceActivityDetectorFront)
STUB(SherpaOnnxDestroySpeechSegment)
#ifndef WITHOUT_FLUSH
STUB(SherpaOnnxVoiceActivityDetectorFlush)
#endif
