import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { BrowserRouter } from 'react-router';
import '@fontsource-variable/inter';
import '@fontsource-variable/jetbrains-mono';
import '@fontsource-variable/plus-jakarta-sans';
import './styles/app.css';
import './styles/entry.css';
import './styles/pages.css';
import { AppRoutes } from './App';
import { ToasterProvider } from './components/notices';
import { Providers } from './frame';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <BrowserRouter>
      <Providers>
        <AppRoutes />
      </Providers>
      <ToasterProvider />
    </BrowserRouter>
  </StrictMode>,
);
