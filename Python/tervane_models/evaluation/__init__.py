"""Evaluation of the diarization models: DER and speaker counts over reference RTTM."""
