// Lint for the interface, run by `npm test` before the unit tests: a finding fails the run.
import js from '@eslint/js';
import { defineConfig, globalIgnores } from 'eslint/config';
import reactHooks from 'eslint-plugin-react-hooks';
import tseslint from 'typescript-eslint';

export default defineConfig([
  // Build output.
  globalIgnores(['dist/', 'dist-page-scripts/']),

  // A suppression that no longer suppresses anything is a finding too.
  { linterOptions: { reportUnusedDisableDirectives: 'error' } },

  js.configs.recommended,
  tseslint.configs.recommendedTypeChecked,
  {
    languageOptions: {
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
  },

  // Only the two classic hook rules: the rest of the plugin's set is written for the React
  // Compiler, which this interface does not use.
  {
    files: ['**/*.{ts,tsx}'],
    plugins: { 'react-hooks': reactHooks },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
    },
  },

  // As the compiler's own check of unused names: a leading underscore marks one left unused on
  // purpose, and a name taken out of an object beside its rest is used by leaving it out.
  {
    files: ['**/*.{ts,tsx}'],
    rules: {
      '@typescript-eslint/no-unused-vars': [
        'error',
        { argsIgnorePattern: '^_', varsIgnorePattern: '^_', ignoreRestSiblings: true },
      ],
    },
  },

  // A call to the back end fails with the back end's own value (a text, or an object with a code
  // and a message), which the bridge passes on as it comes: rethrowing a caught value is allowed.
  {
    files: ['**/*.{ts,tsx}'],
    rules: { '@typescript-eslint/prefer-promise-reject-errors': ['error', { allowThrowingUnknown: true }] },
  },
  // The tests' stand-ins for the back end fail in the same way, so they throw and reject with
  // texts and plain objects.
  {
    files: ['tests/**'],
    rules: {
      '@typescript-eslint/only-throw-error': 'off',
      '@typescript-eslint/prefer-promise-reject-errors': 'off',
      // Async stand-ins answer as the APIs they replace, with a promise, and act(async () => …)
      // waits for the updates its callback starts.
      '@typescript-eslint/require-await': 'off',
    },
  },

  // The build scripts are plain Node modules outside the TypeScript project.
  {
    files: ['**/*.{js,mjs}'],
    extends: [tseslint.configs.disableTypeChecked],
    languageOptions: {
      globals: {
        process: 'readonly',
        console: 'readonly',
        Buffer: 'readonly',
        URL: 'readonly',
        setTimeout: 'readonly',
        clearTimeout: 'readonly',
      },
    },
  },
]);
