/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The maker's website is a setting of the build; the guide page path is appended to it.
function makerSite(): string {
  const site = process.env.TAGLOOM_MAKER_SITE?.trim() || 'https://tagloom.app/';
  return site.endsWith('/') ? site : site + '/';
}

export default defineConfig({
  // Relative asset paths: the page is served at the shell's root and below a path prefix alike.
  base: './',
  plugins: [react()],
  define: {
    __TAGLOOM_MAKER_SITE__: JSON.stringify(makerSite()),
  },
  // `npm run dev`: the development build's window loads this server, so its address is fixed.
  server: {
    host: '127.0.0.1',
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    chunkSizeWarningLimit: 2000,
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/setup.ts'],
    // Tests that re-import modules per mode pay the transform again; a loaded CI machine is slow.
    testTimeout: 30000,
  },
});
