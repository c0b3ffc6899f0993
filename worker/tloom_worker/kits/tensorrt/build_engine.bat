@echo off
rem Builds model.engine from model.onnx with NVIDIA's trtexec, on the computer that will run it.
rem   build_engine.bat            half precision where the GPU has it (--fp16)
rem   build_engine.bat --fp32     full precision
rem Further options are handed to trtexec; set TRTEXEC=C:\path\to\trtexec.exe picks another one.
chcp 65001 >nul
cd /d "%~dp0"
set "TRT=%TRTEXEC%"
if not defined TRT (
  where trtexec >nul 2>nul && set "TRT=trtexec"
)
if not defined TRT (
  echo {{no_trtexec}}
  exit /b 1
)
set "PRECISION=--fp16"
if /i "%~1"=="--fp32" set "PRECISION="
if /i "%~1"=="--fp32" shift
echo {{building}}
"%TRT%" --onnx=model.onnx --saveEngine=model.engine %PRECISION% %1 %2 %3 %4 %5 %6 %7 %8 %9
if errorlevel 1 (
  echo {{failed}}
  exit /b 1
)
echo {{built}}
